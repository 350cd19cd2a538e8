#include "base/log.h"

#include <gtest/gtest.h>

#include <vector>

namespace tormel {
namespace {

using namespace std::chrono_literals;

// At most one line a second, whatever the rate; the next line let through counts those held back.
TEST(LogLimiter, OneLineAPeriodWithTheCountHeldBack) {
  struct Step {
    std::chrono::milliseconds at;
    int want;  // -1: held back; else the count the line carries
  };
  const std::vector<Step> steps = {
      {0ms, 0},    {5ms, -1},   {10ms, -1},  {999ms, -1}, {1000ms, 3},
      {1001ms, -1}, {2500ms, 1}, {2600ms, -1}, {9000ms, 1}, {9000ms, -1},
  };
  LogLimiter limiter(1s);
  const LogLimiter::Clock::time_point start{};
  for (const auto& s : steps) {
    auto held = limiter.pass(start + s.at);
    EXPECT_EQ(held ? static_cast<int>(*held) : -1, s.want) << "at " << s.at.count() << " ms";
  }
}

}  // namespace
}  // namespace tormel
