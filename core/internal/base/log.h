#pragma once
// The standard logger: "YYYY/MM/DD HH:MM:SS message" on standard error, local time, one write a line.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include "base/strings.h"

namespace tormel {

void logLine(std::string_view message);

template <class... Args>
void logf(std::string_view fmt, const Args&... args) {
  logLine(strf(fmt, args...));
}

// Lets a kind of line through at most once per period: for lines a client can provoke as often as it
// likes. Those held back meanwhile are counted, and the next line let through says how many.
class LogLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit LogLimiter(Clock::duration every) : every_(every) {}

  // nullopt: hold this line back. Else let it through: the value is how many were held back since the
  // last line let through.
  std::optional<size_t> pass(Clock::time_point now) {
    if (any_ && now - last_ < every_) {
      ++held_;
      return std::nullopt;
    }
    any_ = true;
    last_ = now;
    size_t held = held_;
    held_ = 0;
    return held;
  }

 private:
  const Clock::duration every_;
  bool any_ = false;
  Clock::time_point last_{};
  size_t held_ = 0;
};

}  // namespace tormel
