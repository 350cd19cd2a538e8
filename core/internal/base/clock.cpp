/*
 * Serves the machine's clocks through Clock, with waits built on context deadlines.
 */
#include "base/clock.h"

namespace tormel {

namespace {

class SystemClockSource final : public Clock {
 public:
  SteadyClock::time_point now() const override { return SteadyClock::now(); }
  SysTime wallNow() const override { return SystemClock::now(); }
  std::pair<Context, Canceler> until(const Context& ctx, SteadyClock::time_point t) const override {
    return withDeadline(ctx, t);
  }
};

}  // namespace

std::shared_ptr<Clock> systemClock() {
  // Built on the first call, thread-safely, then shared; the source holds no state.
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClockSource>();
  return clock;
}

}  // namespace tormel
