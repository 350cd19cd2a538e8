#pragma once
// A clock for tests: time stands still until advance() moves it, and waits end only then.
#include <algorithm>
#include <mutex>
#include <vector>

#include "base/clock.h"

namespace tormel {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(SysTime wall = SysTime{} + std::chrono::hours(24 * 365 * 55)) : wall_(wall) {}

  SteadyClock::time_point now() const override {
    std::lock_guard lk(mu_);
    return now_;
  }
  SysTime wallNow() const override {
    std::lock_guard lk(mu_);
    return wall_ + (now_ - start_);
  }
  std::pair<Context, Canceler> until(const Context& ctx, SteadyClock::time_point t) const override {
    auto pair = withCancel(ctx);
    std::lock_guard lk(mu_);
    if (t <= now_) {
      pair.second();
    } else {
      timers_.push_back({t, pair.second});
      ++waits_;
    }
    return pair;
  }

  // Moves both clocks forward and ends every wait that has come due.
  void advance(SteadyClock::duration d) {
    std::vector<Canceler> due;
    {
      std::lock_guard lk(mu_);
      now_ += d;
      auto split = std::partition(timers_.begin(), timers_.end(), [&](const Timer& x) { return x.at > now_; });
      for (auto it = split; it != timers_.end(); ++it) due.push_back(it->cancel);
      timers_.erase(split, timers_.end());
    }
    for (auto& c : due) c();
  }
  // How many waits have started so far (a test waits for the code under test to be waiting).
  size_t waitsStarted() const {
    std::lock_guard lk(mu_);
    return waits_;
  }

 private:
  struct Timer {
    SteadyClock::time_point at;
    Canceler cancel;
  };
  mutable std::mutex mu_;
  const SteadyClock::time_point start_ = SteadyClock::time_point{} + std::chrono::hours(1);
  SteadyClock::time_point now_ = start_;
  const SysTime wall_;
  mutable std::vector<Timer> timers_;
  mutable size_t waits_ = 0;
};

}  // namespace tormel
