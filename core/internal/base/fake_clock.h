#pragma once
// A clock for tests: time stands still until advance() moves it, and waits end only then.
#include <algorithm>
#include <condition_variable>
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
    {
      std::lock_guard lk(mu_);
      if (t <= now_) {
        pair.second();
        return pair;
      }
      std::erase_if(timers_, [](const Timer& x) { return x.ctx.done(); });
      timers_.push_back({t, pair.first, pair.second});
      ++waits_;
    }
    started_.notify_all();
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
  // How many waits are under way: started, and ended neither by this clock nor by their context.
  size_t waiting() const {
    std::lock_guard lk(mu_);
    return waitingLocked();
  }
  // Waits, in real time up to limit, until at least n waits are under way, so that a test moves time
  // only once the code under test waits on it; false when they did not come.
  bool awaitWaiting(size_t n = 1, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lk(mu_);
    return started_.wait_for(lk, limit, [&] { return waitingLocked() >= n; });
  }

 private:
  struct Timer {
    SteadyClock::time_point at;
    Context ctx;
    Canceler cancel;
  };
  size_t waitingLocked() const {
    return static_cast<size_t>(std::count_if(timers_.begin(), timers_.end(), [](const Timer& x) { return !x.ctx.done(); }));
  }
  mutable std::mutex mu_;
  mutable std::condition_variable started_;
  const SteadyClock::time_point start_ = SteadyClock::time_point{} + std::chrono::hours(1);
  SteadyClock::time_point now_ = start_;
  const SysTime wall_;
  mutable std::vector<Timer> timers_;
  mutable size_t waits_ = 0;
};

}  // namespace tormel
