#pragma once
// The device's sense of time, replaceable so tests run the protocol's timers in milliseconds.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace tormel::wireguard {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  virtual std::chrono::system_clock::time_point wallNow() const = 0;
  // Waits on cv until `deadline` on this clock (or a notification, or a spurious wake-up).
  virtual void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, TimePoint deadline) const = 0;

  static std::shared_ptr<Clock> system();
};

}  // namespace tormel::wireguard
