/*
 * Runs scripted sequences of steps against a table of two places and compares what each step gives
 * with the expected text. Connections are plain numbers turned into addresses, and the scenario
 * itself decides which of them have unread bytes. A second test covers the table without a limit.
 */
#include "server/untrusted.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace tormel::server {
namespace {

enum class Op { Arrive, Waiting, Reading, Done, Leave, Unread };

// One step of a scenario; `want` is what it gives: for Arrive and Waiting, "out N" for the connection
// that gave way (Arrive: "placed" when none did); for Reading, "reads" or "gone".
struct Step {
  Op op;
  int conn;
  std::string want = "";
};

// Two places.
TEST(UntrustedPlaces, WhoGivesWayToANewcomer) {
  // In the third scenario, connection 1 is back to Busy and 2 never waited, so 3 is placed as a
  // third. When 2 then waits, three exceed two places and 2 is the only one waiting, so it gives
  // way itself. In the fourth, 1 is older but has unread bytes, so 3 pushes out 2; 4 then finds 1
  // unread and 3 busy, and is placed beyond the limit.
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"free places are taken", {{Op::Arrive, 1, "placed"}, {Op::Arrive, 2, "placed"}}},
      {"the oldest waiting connection gives way, whatever it sent",
       {{Op::Arrive, 1, "placed"},
        {Op::Arrive, 2, "placed"},
        {Op::Waiting, 2},
        {Op::Waiting, 1},
        {Op::Arrive, 3, "out 1"},
        {Op::Waiting, 3},
        {Op::Arrive, 4, "out 2"},
        {Op::Arrive, 5, "out 3"}}},
      {"one being read or answered keeps its place: the newcomer goes beyond the limit, and the next to "
       "wait brings the places back to it",
       {{Op::Arrive, 1, "placed"},
        {Op::Arrive, 2, "placed"},
        {Op::Waiting, 1},
        {Op::Reading, 1, "reads"},
        {Op::Arrive, 3, "placed"},
        {Op::Waiting, 2, "out 2"},
        {Op::Waiting, 3},
        {Op::Waiting, 1},
        {Op::Arrive, 4, "out 1"}}},
      {"one whose bytes are in but not yet read keeps its place",
       {{Op::Arrive, 1, "placed"},
        {Op::Arrive, 2, "placed"},
        {Op::Waiting, 1},
        {Op::Waiting, 2},
        {Op::Unread, 1},
        {Op::Arrive, 3, "out 2"},
        {Op::Arrive, 4, "placed"},
        {Op::Reading, 1, "reads"}}},
      {"one answered and closing gives way first, even before an older waiting one",
       {{Op::Arrive, 1, "placed"},
        {Op::Arrive, 2, "placed"},
        {Op::Waiting, 1},
        {Op::Done, 2},
        {Op::Arrive, 3, "out 2"},
        {Op::Arrive, 4, "out 1"}}},
      {"one that gave way cannot read any more",
       {{Op::Arrive, 1, "placed"},
        {Op::Arrive, 2, "placed"},
        {Op::Waiting, 1},
        {Op::Arrive, 3, "out 1"},
        {Op::Reading, 1, "gone"}}},
      {"one that proved itself or went frees its place",
       {{Op::Arrive, 1, "placed"},
        {Op::Arrive, 2, "placed"},
        {Op::Waiting, 1},
        {Op::Leave, 2},
        {Op::Arrive, 3, "placed"},
        {Op::Waiting, 3},
        {Op::Arrive, 4, "out 1"}}},
      {"a waiting connection keeps its age when it reads and waits again",
       {{Op::Arrive, 1, "placed"},
        {Op::Arrive, 2, "placed"},
        {Op::Waiting, 1},
        {Op::Waiting, 2},
        {Op::Reading, 1, "reads"},
        {Op::Waiting, 1},
        {Op::Arrive, 3, "out 1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UntrustedPlaces places(2);
    // The vector is never resized, so the addresses stay valid as ids; a scenario may use numbers
    // 0 to 9.
    std::vector<int> ids(10);  // connection N is &ids[N]
    std::set<UntrustedPlaces::Id> unread;
    // Captures the set by reference, so an Unread step affects the evictions of later steps.
    auto unreadOf = [&](UntrustedPlaces::Id id) { return unread.contains(id); };
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const auto& s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i + 1));
      const void* id = &ids[s.conn];
      // Stays empty for Done, Leave, Unread and a Waiting step where none gives way, which matches
      // the default `want`.
      std::string got;
      switch (s.op) {
        case Op::Arrive: {
          auto out = places.arrive(id, unreadOf);
          // The distance from the start of ids turns the address back into its number: &ids[2]
          // gives "out 2".
          got = out ? "out " + std::to_string(static_cast<const int*>(*out) - ids.data()) : "placed";
          break;
        }
        case Op::Waiting:
          if (auto out = places.waiting(id, unreadOf)) got = "out " + std::to_string(static_cast<const int*>(*out) - ids.data());
          break;
        case Op::Reading:
          // Reading consumes the bytes, so the mark goes before the call and the connection may be
          // evicted once it waits again.
          unread.erase(id);
          got = places.reading(id) ? "reads" : "gone";
          break;
        case Op::Done:
          places.done(id);
          break;
        case Op::Leave:
          EXPECT_TRUE(places.leave(id));
          break;
        case Op::Unread:
          unread.insert(id);
          break;
      }
      EXPECT_EQ(got, s.want);
    }
  }
}

TEST(UntrustedPlaces, WithoutALimitEveryNewcomerIsPlaced) {
  UntrustedPlaces places(0);
  std::vector<int> ids(1000);
  for (auto& id : ids) {
    // With nothing unread, every waiting connection could be evicted, so only the limit of 0 keeps
    // them all.
    auto never = [](UntrustedPlaces::Id) { return false; };
    EXPECT_FALSE(places.arrive(&id, never));
    EXPECT_FALSE(places.waiting(&id, never));
  }
  EXPECT_EQ(places.size(), ids.size());
  EXPECT_TRUE(places.leave(&ids[0]));
  // A second leave finds no place, which shows that the first one erased it.
  EXPECT_FALSE(places.leave(&ids[0]));
}

}  // namespace
}  // namespace tormel::server
