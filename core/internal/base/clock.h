#pragma once
// The source of time for the engine, its tickers and the relay controller: the machine's clocks in the
// program, a clock that tests move by hand (base/fake_clock.h). Waits go through the clock, so a test
// clock decides when they end.
#include <chrono>
#include <memory>
#include <utility>

#include "base/context.h"
#include "base/timefmt.h"

namespace tormel {

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time, for periods and deadlines.
  virtual SteadyClock::time_point now() const = 0;
  // Wall time, for what is shown or stored.
  virtual SysTime wallNow() const = 0;
  // A child of ctx that also ends when this clock reaches t.
  virtual std::pair<Context, Canceler> until(const Context& ctx, SteadyClock::time_point t) const = 0;

  // Waits until t on this clock or the end of ctx; true when ctx ended.
  bool waitUntil(const Context& ctx, SteadyClock::time_point t) const {
    auto [c, cancel] = until(ctx, t);
    c.wait();
    cancel();
    return ctx.done();
  }
  bool waitFor(const Context& ctx, SteadyClock::duration d) const { return waitUntil(ctx, now() + d); }
};

// The machine's clocks.
std::shared_ptr<Clock> systemClock();

}  // namespace tormel
