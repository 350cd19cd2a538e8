/*
 * Exercises the context tree on the real steady clock: how an end spreads downwards, which reason
 * is kept, how deadlines are capped, and how waits and callbacks react. Waits that should be cut
 * short get generous limits, so a missed wake-up gives a false result.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/eventually.h"

namespace tormel {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelEndsContextAndChildrenButNotParent) {
  auto [parent, cancelParent] = withCancel(Context::background());
  auto [child, cancelChild] = withCancel(parent);
  // The hour is far off, so the grandchild can end in this test only through its parent.
  auto [grandchild, cancelGrandchild] = withTimeout(child, 1h);

  cancelChild();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  EXPECT_FALSE(parent.done());
  EXPECT_EQ(child.err().text(), "context canceled");
  EXPECT_TRUE(grandchild.err().is(ErrCanceled));
  cancelChild();  // twice is harmless
  EXPECT_TRUE(child.err().is(ErrCanceled));
}

TEST(Context, DeadlineEndsWithDeadlineExceeded) {
  auto [ctx, cancel] = withTimeout(Context::background(), 20ms);
  EXPECT_TRUE(ctx.waitFor(5s));
  EXPECT_TRUE(ctx.err().is(ErrDeadlineExceeded));
  EXPECT_EQ(ctx.err().text(), "context deadline exceeded");
  cancel();  // after the deadline the first reason stays
  EXPECT_TRUE(ctx.err().is(ErrDeadlineExceeded));
}

TEST(Context, ChildDeadlineNeverLaterThanParent) {
  auto [parent, c1] = withTimeout(Context::background(), 10s);
  auto [child, c2] = withTimeout(parent, 1h);
  ASSERT_TRUE(child.deadline());
  EXPECT_EQ(*child.deadline(), *parent.deadline());
  // A deadline already past ends the context inside withDeadline, so done() holds without waiting
  // for the timer thread.
  auto [expired, c3] = withDeadline(Context::background(), SteadyClock::now() - 1s);
  EXPECT_TRUE(expired.done());
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = withCancel(Context::background());
  BlockedThread waiter;
  std::thread t([&waiter, c = cancel] {
    EXPECT_TRUE(waiter.blocked());
    c();
  });
  waiter.enter();
  EXPECT_TRUE(ctx.waitFor(10s));
  t.join();
  // The context has ended, so this returns at once instead of sleeping for the hour.
  EXPECT_FALSE(sleepFor(ctx, 1h));
}

TEST(Context, OnDoneRunsOnceAndRegistrationCanBeDropped) {
  auto [ctx, cancel] = withCancel(Context::background());
  std::atomic<int> kept = 0, dropped = 0;
  // Must be kept in a variable: a discarded registration would drop the callback at once.
  auto keep = ctx.onDone([&] { ++kept; });
  {
    // Unregistered at the end of this block, before the cancel.
    auto gone = ctx.onDone([&] { ++dropped; });
  }
  cancel();
  cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);
  int late = 0;
  auto r = ctx.onDone([&] { ++late; });  // already ended: runs at once
  EXPECT_EQ(late, 1);
}

TEST(Context, BackgroundNeverEnds) {
  auto bg = Context::background();
  EXPECT_FALSE(bg.done());
  EXPECT_FALSE(bg.err());
  EXPECT_FALSE(bg.waitFor(1ms));
  EXPECT_FALSE(bg.deadline());
}

}  // namespace
}  // namespace tormel
