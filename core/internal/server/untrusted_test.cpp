#include "server/untrusted.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fake_clock.h"

namespace tormel::server {
namespace {

using namespace std::chrono_literals;

enum class Op { ArriveSilent, ArriveSpoke, Spoke, Done, Leave, Advance };

// One step of a scenario; `want` is what it gives: "placed" (or "" when nothing comes back), "out N"
// for the connection that gave way, "retry M" for a wait of M ms from now.
struct Step {
  Op op;
  int arg;  // the connection, or the milliseconds to advance
  std::string want = "";
};

std::string describe(const UntrustedPlaces::Outcome& o, const FakeClock& clock, const std::vector<int>& ids) {
  auto idOf = [&](UntrustedPlaces::Id id) { return std::to_string(static_cast<const int*>(id) - ids.data()); };
  if (o.retryAt)
    return "retry " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(*o.retryAt - clock.now()).count());
  if (o.out) return "out " + idOf(*o.out);
  return "placed";
}

// Two places and one on trial; a sending connection keeps its place 1 s, silence clogs a place after 100 ms.
TEST(UntrustedPlaces, WhoGivesWayToANewcomer) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"free places are taken", {{Op::ArriveSilent, 1, "placed"}, {Op::ArriveSpoke, 2, "placed"}}},
      {"a burst that has not spoken yet is waited for, until a place frees",
       {{Op::ArriveSilent, 1, "placed"},
        {Op::ArriveSilent, 2, "placed"},
        {Op::ArriveSpoke, 3, "retry 100"},
        {Op::Advance, 40},
        {Op::ArriveSilent, 3, "retry 60"},
        {Op::Leave, 1},
        {Op::ArriveSilent, 3, "placed"}}},
      {"a place that frees shows that the places are alive: silence clogs them a silent grace later",
       {{Op::ArriveSilent, 1, "placed"},
        {Op::ArriveSilent, 2, "placed"},
        {Op::Advance, 80},
        {Op::Leave, 1},
        {Op::ArriveSpoke, 3, "placed"},
        {Op::ArriveSilent, 4, "retry 100"},
        {Op::Advance, 100},
        {Op::ArriveSilent, 4, "placed"},
        {Op::ArriveSpoke, 5, "out 2"}}},
      {"once silence clogs the places, a newcomer whose request is in takes the place of the one silent longest",
       {{Op::ArriveSilent, 1, "placed"},
        {Op::Advance, 10},
        {Op::ArriveSilent, 2, "placed"},
        {Op::Advance, 100},
        {Op::ArriveSpoke, 3, "out 1"},
        {Op::ArriveSpoke, 4, "out 2"},
        {Op::ArriveSpoke, 5, "retry 1000"}}},
      {"a newcomer that has sent nothing goes on trial; its first bytes earn it a place",
       {{Op::ArriveSilent, 1, "placed"},
        {Op::ArriveSilent, 2, "placed"},
        {Op::Advance, 100},
        {Op::ArriveSilent, 3, "placed"},
        {Op::ArriveSilent, 4, "out 3"},
        {Op::ArriveSpoke, 5, "out 1"},
        {Op::Spoke, 4, "out 2"}}},
      {"newcomers on trial keep the places clogged while the silent ones there are young",
       {{Op::ArriveSilent, 1, "placed"},
        {Op::ArriveSilent, 2, "placed"},
        {Op::Advance, 100},
        {Op::ArriveSilent, 3, "placed"},
        {Op::Leave, 1},
        {Op::Leave, 2},
        {Op::ArriveSilent, 4, "placed"},
        {Op::ArriveSilent, 5, "placed"},
        {Op::ArriveSpoke, 6, "out 4"}}},
      {"a sending connection keeps its place for its grace, from its first bytes",
       {{Op::ArriveSilent, 1, "placed"},
        {Op::ArriveSpoke, 2, "placed"},
        {Op::Advance, 500},
        {Op::Spoke, 1},
        {Op::ArriveSpoke, 3, "retry 500"},
        {Op::Advance, 500},
        {Op::ArriveSpoke, 3, "out 2"},
        {Op::ArriveSpoke, 4, "retry 500"},
        {Op::Advance, 500},
        {Op::ArriveSpoke, 4, "out 1"}}},
      {"one that was answered gives way first, to any newcomer",
       {{Op::ArriveSpoke, 1, "placed"},
        {Op::ArriveSilent, 2, "placed"},
        {Op::Done, 1},
        {Op::ArriveSilent, 3, "out 1"}}},
      {"one that proved itself or went frees its place",
       {{Op::ArriveSpoke, 1, "placed"},
        {Op::ArriveSpoke, 2, "placed"},
        {Op::Leave, 2},
        {Op::ArriveSilent, 3, "placed"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<FakeClock>();
    UntrustedPlaces places({.places = 2, .grace = 1000ms, .silentGrace = 100ms}, clock);
    std::vector<int> ids(10);  // connection N is &ids[N]
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const auto& s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i + 1));
      const void* id = &ids[s.arg];
      std::string got;
      switch (s.op) {
        case Op::ArriveSilent:
        case Op::ArriveSpoke:
          got = describe(places.arrive(id, s.op == Op::ArriveSpoke), *clock, ids);
          break;
        case Op::Spoke:
          got = describe({.out = places.spoke(id)}, *clock, ids);
          if (got == "placed") got = "";
          break;
        case Op::Done:
          places.done(id);
          break;
        case Op::Leave:
          EXPECT_TRUE(places.leave(id));
          break;
        case Op::Advance:
          clock->advance(std::chrono::milliseconds(s.arg));
          break;
      }
      EXPECT_EQ(got, s.want);
    }
  }
}

TEST(UntrustedPlaces, WithoutALimitEveryNewcomerIsPlaced) {
  auto clock = std::make_shared<FakeClock>();
  UntrustedPlaces places({.places = 0, .grace = 1000ms, .silentGrace = 100ms}, clock);
  std::vector<int> ids(1000);
  for (auto& id : ids) {
    auto o = places.arrive(&id, false);
    EXPECT_FALSE(o.out || o.retryAt);
  }
  EXPECT_EQ(places.size(), ids.size());
  EXPECT_TRUE(places.leave(&ids[0]));
  EXPECT_FALSE(places.leave(&ids[0]));
}

}  // namespace
}  // namespace tormel::server
