#pragma once
// The standard logger: "YYYY/MM/DD HH:MM:SS message" on standard error, local time, one write a line.
#include <string_view>

#include "base/strings.h"

namespace tormel {

void logLine(std::string_view message);

template <class... Args>
void logf(std::string_view fmt, const Args&... args) {
  logLine(strf(fmt, args...));
}

}  // namespace tormel
