// The ticker on a clock that the test moves: ticks come one period apart, late ones collapse into one,
// and a period of zero never ticks.
#include "engine/ticker.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/fake_clock.h"

namespace tormel::engine {
namespace {

using namespace std::chrono_literals;

TEST(Ticker, FollowsItsClock) {
  FakeClock clock;
  Ticker t(clock, 10ms);
  const auto start = clock.now();
  EXPECT_EQ(t.next(), start + 10ms);
  EXPECT_FALSE(t.due(clock.now()));

  // A wait ends when the clock reaches the tick, not before.
  std::thread waiter([&] { EXPECT_TRUE(t.wait(Context::background())); });
  while (clock.waitsStarted() == 0) std::this_thread::yield();
  clock.advance(10ms);
  waiter.join();
  EXPECT_EQ(t.next(), start + 20ms);

  // Five periods late: one tick at once, then back on the period.
  clock.advance(50ms);
  ASSERT_TRUE(t.due(clock.now()));
  t.take(clock.now());
  EXPECT_EQ(t.next(), clock.now());
  t.take(clock.now());
  EXPECT_EQ(t.next(), clock.now() + 10ms);

  // An ended context ends the wait.
  auto [ctx, cancel] = withCancel(Context::background());
  cancel();
  EXPECT_FALSE(t.wait(ctx));
}

TEST(Ticker, ZeroPeriodNeverTicks) {
  FakeClock clock;
  Ticker t(clock, 0ms);
  EXPECT_FALSE(t.next());
  clock.advance(1h);
  EXPECT_FALSE(t.due(clock.now()));
  auto [ctx, cancel] = withCancel(Context::background());
  cancel();
  EXPECT_FALSE(t.wait(ctx));
  EXPECT_FALSE(waitForEither(clock, ctx, t.next(), std::nullopt));
}

}  // namespace
}  // namespace tormel::engine
