#include "wireguard/handoff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace tormel::wireguard {
namespace {

TEST(Ordered, PassesItemsOnInTheOrderTheyEnteredWhateverOrderTheyFinish) {
  Ordered<int> o;
  for (int i = 1; i <= 4; ++i) o.enter(i);
  std::vector<int> passed;
  auto pass = [&](int v) { passed.push_back(v); };
  o.done(3, pass);
  o.done(2, pass);
  EXPECT_TRUE(passed.empty()) << "nothing may leave before the oldest item";
  o.done(1, pass);
  EXPECT_EQ(passed, (std::vector<int>{1, 2, 3}));
  o.done(4, pass);
  EXPECT_EQ(passed, (std::vector<int>{1, 2, 3, 4}));
}

// As the device uses them: threads take turns at "reading" the next number, enter it, hand the turn on (waking
// another thread now and then), work on their number while others read, and pass numbers on in order.
TEST(Ordered, ThreadsTakingTurnsPassOnOneAtATimeAndInOrder) {
  constexpr int N = 20000;
  Ordered<int> o;
  Turn turn;
  int next = 0;  // read under the turn only
  std::atomic<int> passing{0};
  std::atomic<bool> overlapped{false};
  std::vector<int> passed;  // touched only by the thread passing numbers on
  std::promise<void> last;
  auto pass = [&](int v) {
    if (passing.fetch_add(1) != 0) overlapped = true;
    passed.push_back(v);
    passing.fetch_sub(1);
    if (v == N - 1) last.set_value();
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      while (turn.take()) {
        if (next == N) {
          turn.give(true);
          return;
        }
        int v = next++;
        o.enter(v);
        turn.give(v % 3 == 0);
        o.done(v, pass);
      }
    });
  last.get_future().wait();
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(passed.size(), static_cast<size_t>(N));
  for (int i = 0; i < N; ++i) ASSERT_EQ(passed[i], i);
}

TEST(Turn, OneHolderAtATimeAndCloseReleasesTheWaiting) {
  Turn turn;
  ASSERT_TRUE(turn.take());
  std::promise<void> waiting;
  auto second = std::async(std::launch::async, [&] {
    waiting.set_value();
    return turn.take();
  });
  waiting.get_future().wait();
  turn.give(true);
  EXPECT_TRUE(second.get()) << "the turn given up goes to the one waiting";
  auto third = std::async(std::launch::async, [&] { return turn.take(); });
  turn.close();
  EXPECT_FALSE(third.get());
  EXPECT_FALSE(turn.take());
}

}  // namespace
}  // namespace tormel::wireguard
