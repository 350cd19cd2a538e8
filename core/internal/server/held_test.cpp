/*
 * Replays tables of joins and leaves on a line of two, comparing who gave way after each join,
 * then fills an unlimited line and expects nobody to go.
 */
#include "server/held.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tormel::server {
namespace {

// A line of two: each step joins or leaves, and says who gave way ("" for nobody).
TEST(HeldLine, TheOldestGivesWayToANewcomer) {
  // An out of 0 means nobody gave way, so connections are numbered from 1; leave steps ignore it.
  struct Step {
    bool join;
    int conn;
    int out = 0;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"within the limit nobody goes", {{true, 1}, {true, 2}}},
      {"past it the oldest goes, again and again",
       {{true, 1}, {true, 2}, {true, 3, 1}, {true, 4, 2}, {true, 5, 3}}},
      {"one that left makes room", {{true, 1}, {true, 2}, {false, 1}, {true, 3}, {true, 4, 2}}},
      {"one that joins again goes to the end", {{true, 1}, {true, 2}, {false, 1}, {true, 1}, {true, 3, 2}}},
      {"leaving twice, or without having joined, changes nothing",
       {{true, 1}, {false, 1}, {false, 1}, {false, 9}, {true, 2}, {true, 3}, {true, 4, 2}}},
  };
  int ids[10];
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldLine line(2);
    for (const auto& s : c.steps) {
      if (!s.join) {
        line.leave(&ids[s.conn]);
        continue;
      }
      auto out = line.join(&ids[s.conn]);
      // Ids are addresses within one array, so subtracting its start recovers the number: when 3
      // joins after 1 and 2, &ids[1] - ids gives 1.
      EXPECT_EQ(out ? static_cast<const int*>(*out) - ids : 0, s.out) << "join " << s.conn;
    }
    EXPECT_LE(line.size(), 2u);
  }
  HeldLine unlimited(0);
  for (int& id : ids) EXPECT_FALSE(unlimited.join(&id));
}

}  // namespace
}  // namespace tormel::server
