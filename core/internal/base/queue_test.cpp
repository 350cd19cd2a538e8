/*
 * Checks the queue's limit, its waiting pop and its notifier, then how a task group waits.
 * Deadlines of 20 ms stand for waits that must run out, 10 s ones for waits that should end early.
 */
#include "base/queue.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/eventually.h"
#include "base/tasks.h"

namespace tormel {
namespace {

using namespace std::chrono_literals;

TEST(BoundedQueue, StalledReaderKeepsFirstItemsAndDropsTheRest) {
  BoundedQueue<int> q(128);
  int accepted = 0;
  // Each accepted push adds 1 to the sum: 0 to 127 fit, 128 to 199 are refused.
  for (int i = 0; i < 200; ++i) accepted += q.tryPush(i);
  EXPECT_EQ(accepted, 128);
  for (int i = 0; i < 128; ++i) EXPECT_EQ(q.tryPop(), i);
  EXPECT_EQ(q.tryPop(), std::nullopt);
}

TEST(BoundedQueue, PopWaitsUntilItemOrContextEnd) {
  BoundedQueue<int> q(4);
  BlockedThread popper;
  std::thread t([&] {
    EXPECT_TRUE(popper.blocked());
    q.tryPush(7);
  });
  popper.enter();
  EXPECT_EQ(q.pop(Context::background()), 7);
  t.join();
  auto [ctx, cancel] = withTimeout(Context::background(), 20ms);
  EXPECT_EQ(q.pop(ctx), std::nullopt);
}

TEST(BoundedQueue, NotifierCalledOnAcceptedPushOnly) {
  BoundedQueue<int> q(1);
  int calls = 0;
  q.setNotifier([&] { ++calls; });
  q.tryPush(1);
  q.tryPush(2);  // dropped
  EXPECT_EQ(calls, 1);
}

TEST(TaskGroup, WaitsForTasksAndSurvivesExceptions) {
  TaskGroup g;
  std::atomic<int> done = 0;
  for (int i = 0; i < 4; ++i) g.spawn("t", [&] { ++done; });
  g.spawn("boom", [] { throw std::runtime_error("x"); });
  EXPECT_TRUE(g.waitFor(10s));
  EXPECT_EQ(done, 4);
  EXPECT_EQ(g.running(), 0u);
  auto [ctx, cancel] = withCancel(Context::background());
  // The task ends only with the context, so the short wait below must fail and the one after
  // cancel() succeed.
  g.spawn("blocked", [c = ctx] { c.wait(); });
  EXPECT_FALSE(g.waitFor(20ms));
  cancel();
  EXPECT_TRUE(g.waitFor(10s));
}

// Once the group says its tasks ended, their threads are gone too, thread-local state included (a
// library's per-thread state still held at exit is reported as a leak by the sanitizer).
TEST(TaskGroup, TasksEndWithTheirThreads) {
  // Static because a local class cannot use the automatic variables of the test around it.
  static std::atomic<int> released{0};
  struct PerThread {
    ~PerThread() { ++released; }
  };
  TaskGroup g;
  for (int round = 1; round <= 20; ++round) {
    for (int i = 0; i < 4; ++i) g.spawn("t", [] { thread_local PerThread state; (void)state; });
    // Odd rounds end through waitFor, even ones through wait; after round 3 the count must be 12.
    if (round % 2) {
      ASSERT_TRUE(g.waitFor(10s));
    } else {
      g.wait();
    }
    ASSERT_EQ(released, round * 4);
  }
}

}  // namespace
}  // namespace tormel
