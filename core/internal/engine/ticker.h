#pragma once
// A periodic deadline for loops that wait through a Context: the first tick comes one period after
// the start, ticks that fell due while the owner was busy collapse into one, and a period of zero or
// less never ticks (so a zero period can never turn into a busy loop).
#include <chrono>
#include <optional>

#include "base/context.h"

namespace tormel::engine {

class Ticker {
 public:
  using Clock = SteadyClock;

  explicit Ticker(std::chrono::milliseconds period, Clock::time_point start = Clock::now()) : period_(period) {
    active_ = period_.count() > 0;
    if (active_) next_ = start + period_;
  }

  // When the next tick is due; none when the ticker never ticks.
  std::optional<Clock::time_point> next() const {
    if (!active_) return std::nullopt;
    return next_;
  }
  bool due(Clock::time_point now) const { return active_ && now >= next_; }

  // Marks the due tick as taken. When more ticks fell due meanwhile, one of them fires at once and
  // the others are dropped.
  void take(Clock::time_point now) {
    if (!active_) return;
    next_ += period_;
    if (next_ <= now) next_ = now;
  }

  // Waits for the next tick or the end of ctx; false when ctx ended.
  bool wait(const Context& ctx) {
    if (!active_) {
      ctx.wait();
      return false;
    }
    if (ctx.waitUntil(next_)) return false;
    take(Clock::now());
    return true;
  }

 private:
  std::chrono::milliseconds period_;
  bool active_ = false;
  Clock::time_point next_{};
};

// Waits until the earlier of two optional deadlines or the end of ctx; false when ctx ended.
inline bool waitForEither(const Context& ctx, std::optional<SteadyClock::time_point> a,
                          std::optional<SteadyClock::time_point> b) {
  std::optional<SteadyClock::time_point> t = a;
  if (b && (!t || *b < *t)) t = b;
  if (!t) {
    ctx.wait();
    return false;
  }
  return !ctx.waitUntil(*t);
}

}  // namespace tormel::engine
