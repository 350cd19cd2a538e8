#pragma once
// How a page call that is not one of the program's commands is treated.
#include <functional>
#include <string>
#include <string_view>

#include "app_config.h"
#include "framework/invoke.h"

namespace tormel::desktop::fw {

enum class CallKind {
  Framework,  // "facility|call" in the window's access table
  Refused,    // "facility|call" outside it
  Unknown,    // no such command
};

CallKind classifyCall(const Capability* capability, std::string_view cmd);

// The error the page receives for a refused or unknown call.
std::string refusal(CallKind kind, std::string_view cmd, std::string_view window);
// The error for an allowed call that this program does not provide.
std::string notImplemented(std::string_view cmd);

// The way of every page call: the program's commands first, then the window's access table. A refused
// or unknown call is answered here; true means the call is for the framework.
bool admitCall(Invoke& call, const std::function<bool(Invoke&)>& commands, const Capability* capability);

}  // namespace tormel::desktop::fw
