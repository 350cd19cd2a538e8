#pragma once
// A wake-up queue with one slot: posting while a wake-up already waits does nothing, so any number
// of posts during a busy spell cause one wake-up afterwards.
#include <condition_variable>
#include <mutex>

#include "base/context.h"

namespace tormel::relay {

class Wakeup {
 public:
  enum class Result { woken, timeout, done };

  // Never blocks; false when the slot was already full.
  bool post() {
    {
      std::lock_guard lk(mu_);
      if (pending_) return false;
      pending_ = true;
    }
    cv_.notify_one();
    return true;
  }

  // Takes the waiting wake-up, or waits for one until ctx ends (then done, also with a wake-up waiting).
  Result wait(const Context& ctx) {
    auto reg = ctx.onDone([this] {
      { std::lock_guard lk(mu_); }
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return pending_ || ctx.done(); });
    if (ctx.done()) return Result::done;
    pending_ = false;
    return Result::woken;
  }

  // Takes the waiting wake-up, or waits for one until the deadline or the end of ctx. An ended ctx
  // wins over a waiting wake-up.
  Result wait(const Context& ctx, SteadyClock::time_point deadline) {
    auto reg = ctx.onDone([this] {
      { std::lock_guard lk(mu_); }
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait_until(lk, deadline, [&] { return pending_ || ctx.done(); });
    if (ctx.done()) return Result::done;
    if (!pending_) return Result::timeout;
    pending_ = false;
    return Result::woken;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
};

}  // namespace tormel::relay
