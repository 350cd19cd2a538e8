#include "engine/publisher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tormel::engine {
namespace {

// A subscriber that stops reading loses older events, never the newest: its queue gives up a
// superseded state first, else its oldest event. Other subscribers receive everything. Events carry
// the publisher's numbers, so a gap shows what was given up.
TEST(Publisher, StalledSubscriberKeepsTheNewestEventsAndTheLatestState) {
  Publisher pub(State{}, nullptr);
  auto [stalled, unsubStalled] = pub.subscribe();
  auto [reader, unsubReader] = pub.subscribe();
  ASSERT_EQ(stalled->tryPop()->name, "state");  // the first event is the current state
  ASSERT_EQ(reader->tryPop()->name, "state");

  uint64_t received = 0;
  for (int i = 0; i < 200; ++i) {
    pub.emit("offline", Offline{.attempt = i});
    while (auto ev = reader->tryPop()) EXPECT_EQ(ev->seq, ++received);
  }
  EXPECT_EQ(received, 200u);
  EXPECT_EQ(pub.published(), 200u);
  ASSERT_EQ(stalled->size(), 128u);
  auto oldest = stalled->tryPop();
  EXPECT_EQ(*oldest->data, R"({"attempt":72,"retryInSeconds":0})");
  EXPECT_EQ(oldest->seq, 73u);

  // Full again with states and other events: the states give way, the newest state is there.
  for (int i = 0; i < 300; ++i) {
    if (i % 3 == 0) pub.emit("offline", Offline{.attempt = 1000 + i});
    pub.update([i](State& s) { s.deviceId = "d" + std::to_string(i); });
  }
  std::string lastState, lastOffline;
  while (auto ev = stalled->tryPop()) (ev->name == "state" ? lastState : lastOffline) = *ev->data;
  EXPECT_NE(lastState.find(R"("deviceId":"d299")"), std::string::npos);
  EXPECT_EQ(lastOffline, R"({"attempt":1297,"retryInSeconds":0})");

  unsubStalled();
  unsubStalled();  // twice does nothing
  while (reader->tryPop()) {
  }
  pub.emit("offline", Offline{});
  EXPECT_EQ(reader->size(), 1u);
  EXPECT_EQ(stalled->size(), 0u);
}

// Events reach every subscriber in the order the state changed, whatever the threads that change it:
// a subscriber's last "state" is the state itself, and its statuses follow each writer's order.
TEST(Publisher, ConcurrentChangesArriveInOrder) {
  Publisher pub(State{}, nullptr);
  constexpr int kRounds = 200, kWriters = 4;
  for (int round = 0; round < kRounds; ++round) {
    auto [q, unsub] = pub.subscribe();
    std::vector<std::thread> writers;
    std::atomic<bool> go{false};
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < 5; ++i)
          pub.update([&](State& s) { s.deviceId = std::to_string(round * 100 + w * 10 + i); });
      });
    }
    // A second subscriber joins while the changes run; its first event is still a true state.
    go = true;
    auto [late, unsubLate] = pub.subscribe();
    for (auto& t : writers) t.join();
    const std::string want = json::encode(pub.snapshot());
    for (auto* sub : {&q, &late}) {
      std::string last;
      uint64_t lastSeq = 0;
      std::vector<int> seen(kWriters, -1);
      while (auto ev = (*sub)->tryPop()) {
        if (lastSeq) {
          EXPECT_EQ(ev->seq, lastSeq + 1) << "round " << round;
        }
        lastSeq = ev->seq;
        last = *ev->data;
        auto s = json::parse(last);
        ASSERT_TRUE(s);
        const json::Value* idv = s->find("deviceId");
        std::string id = idv ? idv->asString() : "";
        if (id.empty() || std::stoi(id) / 100 != round) continue;  // an earlier round's
        int w = std::stoi(id) / 10 % 10, i = std::stoi(id) % 10;
        EXPECT_GT(i, seen[w]) << "round " << round;
        seen[w] = i;
      }
      ASSERT_EQ(last, want) << "round " << round;
      ASSERT_EQ(lastSeq, pub.published()) << "round " << round;
    }
    unsub();
    unsubLate();
  }
}

// Every change carries the fields the statics mirror, recomputed from what they read now.
TEST(Publisher, UpdatePublishesFullStateAndRecomputesStatics) {
  bool armed = false;
  Publisher pub(State{}, [&](State& s) { s.killSwitch.active = armed; });
  auto [q, unsub] = pub.subscribe();
  ASSERT_NE(q->tryPop()->data->find(R"("active":false)"), std::string::npos);
  armed = true;
  pub.update([](State& s) { s.status = kDisconnected; });
  auto ev = q->tryPop();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->name, "state");
  EXPECT_EQ(*ev->data, json::encode(pub.snapshot()));
  EXPECT_NE(ev->data->find(R"("status":"disconnected")"), std::string::npos);
  EXPECT_TRUE(pub.snapshot().killSwitch.active);
}

}  // namespace
}  // namespace tormel::engine
