#pragma once
// A periodic deadline for loops that wait through a Context and a Clock: the first tick comes one
// period after the start, ticks that fell due while the owner was busy collapse into one, and a period
// of zero or less never ticks (so a zero period can never turn into a busy loop).
#include <chrono>
#include <optional>

#include "base/clock.h"
#include "base/context.h"

namespace tormel::engine {

class Ticker {
 public:
  using TimePoint = SteadyClock::time_point;

  Ticker(const Clock& clock, std::chrono::milliseconds period) : clock_(clock), period_(period) {
    active_ = period_.count() > 0;
    if (active_) next_ = clock_.now() + period_;
  }

  // When the next tick is due; none when the ticker never ticks.
  std::optional<TimePoint> next() const {
    if (!active_) return std::nullopt;
    return next_;
  }
  bool due(TimePoint now) const { return active_ && now >= next_; }

  // Marks the due tick as taken. When more ticks fell due meanwhile, one of them fires at once and
  // the others are dropped.
  void take(TimePoint now) {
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
    if (clock_.waitUntil(ctx, next_)) return false;
    take(clock_.now());
    return true;
  }

 private:
  const Clock& clock_;
  std::chrono::milliseconds period_;
  bool active_ = false;
  TimePoint next_{};
};

// Waits until the earlier of two optional deadlines or the end of ctx; false when ctx ended.
inline bool waitForEither(const Clock& clock, const Context& ctx, std::optional<SteadyClock::time_point> a,
                          std::optional<SteadyClock::time_point> b) {
  std::optional<SteadyClock::time_point> t = a;
  if (b && (!t || *b < *t)) t = b;
  if (!t) {
    ctx.wait();
    return false;
  }
  return !clock.waitUntil(ctx, *t);
}

}  // namespace tormel::engine
