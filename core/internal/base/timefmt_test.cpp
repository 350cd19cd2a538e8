/*
 * Checks formatting and parsing against fixed instants, comparing parsed results as milliseconds
 * since the epoch.
 */
#include "base/timefmt.h"

#include <gtest/gtest.h>

namespace tormel {
namespace {

TEST(TimeFormat, Rfc3339Utc) {
  SysTime t = fromUnixMillis(1'700'000'000'123);
  EXPECT_EQ(formatRFC3339(t), "2023-11-14T22:13:20Z");
  EXPECT_EQ(formatRFC3339Nano(t), "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(formatRFC3339Nano(fromUnixMillis(0)), "1970-01-01T00:00:00Z");
}

// The offset cases prove the sign: 23:13:20+01:00 must give the same instant as 22:13:20Z.
TEST(TimeFormat, ParseForms) {
  struct Case {
    const char* in;
    int64_t ms;
  } good[] = {
      {"2023-11-14T22:13:20Z", 1'700'000'000'000},
      {"2023-11-14T22:13:20.123Z", 1'700'000'000'123},
      {"2023-11-14T23:13:20+01:00", 1'700'000'000'000},
      {"2023-11-14T21:13:20.5-01:00", 1'700'000'000'500},
  };
  for (const auto& c : good) {
    auto t = parseRFC3339(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(unixMillis(*t), c.ms) << c.in;
  }
  // Month 13 and 30 February have the right shape and fail only the calendar check; "Zx" fails
  // because text remains after the zone.
  for (const char* bad : {"", "2023-11-14", "2023-11-14T22:13:20", "2023-13-14T22:13:20Z", "2023-11-14T22:13:20Zx",
                          "2023-11-14 22:13:20Z", "2023-02-30T00:00:00Z"})
    EXPECT_FALSE(parseRFC3339(bad)) << bad;
}

}  // namespace
}  // namespace tormel
