#include "wireguard/handoff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace tormel::wireguard {
namespace {

TEST(Ordered, PassesItemsOnInTheOrderTheyCameWhateverOrderTheyFinish) {
  Ordered<int> o;
  for (int i = 1; i <= 4; ++i) o.submit(i);
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(o.take(), i);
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

TEST(Ordered, InlineWorkGoesFirstAndHoldsBackWhatFinishesMeanwhile) {
  Ordered<int> o;
  std::vector<int> passed;
  auto pass = [&](int v) { passed.push_back(v); };
  ASSERT_TRUE(o.beginInline());
  EXPECT_FALSE(o.beginInline()) << "one inline item at a time";
  // Another submitter's item, finished by a worker while the inline item is still being worked on.
  o.submit(7);
  ASSERT_EQ(o.take(), 7);
  o.done(7, pass);
  EXPECT_TRUE(passed.empty());
  o.endInline(pass);
  EXPECT_EQ(passed, (std::vector<int>{7}));
  // No inline work while items are in flight.
  o.submit(8);
  EXPECT_FALSE(o.beginInline());
  ASSERT_EQ(o.take(), 8);
  o.done(8, pass);
  EXPECT_TRUE(o.beginInline());
  o.endInline(pass);
}

TEST(Ordered, WorkersPassOnOneAtATimeAndInOrder) {
  constexpr int N = 20000;
  Ordered<int> o;
  std::atomic<int> passing{0};
  std::atomic<bool> overlapped{false};
  std::vector<int> passed;  // touched only by the thread passing items on
  std::promise<void> last;
  auto pass = [&](int v) {
    if (passing.fetch_add(1) != 0) overlapped = true;
    passed.push_back(v);
    passing.fetch_sub(1);
    if (v == N - 1) last.set_value();
  };
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w)
    workers.emplace_back([&] {
      while (auto v = o.take()) o.done(*v, pass);
    });
  for (int i = 0; i < N; ++i) o.submit(i);
  last.get_future().wait();
  o.close();
  for (auto& t : workers) t.join();
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(passed.size(), static_cast<size_t>(N));
  for (int i = 0; i < N; ++i) ASSERT_EQ(passed[i], i);
}

TEST(Ordered, CloseEndsWorkersWaitingForItems) {
  Ordered<int> o;
  std::thread worker([&] { EXPECT_FALSE(o.take()); });
  o.close();
  worker.join();
}

}  // namespace
}  // namespace tormel::wireguard
