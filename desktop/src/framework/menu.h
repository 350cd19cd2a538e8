#pragma once
// A tray menu as the page describes it: [{type: "item", id, text, enabled, accelerator?},
// {type: "separator"}]. The host draws it and reports clicks by item id.
#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

namespace tormel::desktop::fw {

// An accelerator such as "CmdOrCtrl+Q": modifiers and the key's name.
struct Accelerator {
  bool primary = false;  // Command on macOS, Control elsewhere
  bool shift = false, alt = false, super = false;
  std::string key;  // "q", "F5", "Return"...
};

struct MenuItem {
  bool separator = false;
  std::string id;
  std::string text;
  bool enabled = true;
  std::optional<Accelerator> accelerator;
};

Result<Accelerator> parseAccelerator(std::string_view text);
Result<std::vector<MenuItem>> parseMenu(const json::Value& items);

}  // namespace tormel::desktop::fw
