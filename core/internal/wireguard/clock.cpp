/*
 * Supplies the real clocks behind the Clock interface: steady time for deadlines, which wall-clock
 * changes do not move, wall time separately, and one shared instance built on the first call to
 * system().
 */
#include "wireguard/clock.h"

namespace tormel::wireguard {
namespace {

class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wallNow() const override { return std::chrono::system_clock::now(); }
  void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, TimePoint deadline) const override {
    cv.wait_until(lk, deadline);
  }
};

}  // namespace

std::shared_ptr<Clock> Clock::system() {
  static const std::shared_ptr<Clock> c = std::make_shared<SystemClock>();
  return c;
}

}  // namespace tormel::wireguard
