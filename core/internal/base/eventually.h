#pragma once
// For tests: waits for a condition that no event announces, by asking it again every millisecond.
#include <chrono>
#include <functional>
#include <thread>

namespace tormel {

// True once cond holds; false when it still does not after `limit` of real time, a bound that only a
// failing test reaches.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace tormel
