// The latency probe both tunnels share; the figures' gate is tested through each tunnel.
#include "tunnel/session_stats.h"

#include <gtest/gtest.h>

#include <optional>

namespace tormel::tunnel {
namespace {

using namespace std::chrono_literals;

struct Opened final : net::Conn {
  explicit Opened(bool& c) : closed(c) {}
  Result<size_t> read(std::span<std::byte>) override { return size_t{0}; }
  Result<size_t> write(std::span<const std::byte> b) override { return b.size(); }
  Status close() override {
    closed = true;
    return ok();
  }
  bool& closed;
};

// The probe dials the server's port 53 within 2 s and closes what it opened; a failed dial reads 0.
TEST(LatencyProbe, DialsPort53WithinTwoSecondsAndCloses) {
  struct Case {
    std::string server, address;
    bool opens;
  } cases[] = {
      {"10.64.0.1", "10.64.0.1:53", true},
      {"fd00::1", "[fd00::1]:53", true},
      {"10.64.0.1", "10.64.0.1:53", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server + (c.opens ? " opens" : " fails"));
    std::string asked;
    std::optional<SteadyClock::time_point> deadline;
    SteadyClock::time_point dialled;
    bool closed = false;
    auto before = SteadyClock::now();
    int64_t ms = probeLatency(
        [&](const Context& ctx, const std::string& address) -> net::ConnResult {
          asked = address;
          deadline = ctx.deadline();
          dialled = SteadyClock::now();
          if (!c.opens) return fail("refused");
          return std::make_unique<Opened>(closed);
        },
        c.server);
    EXPECT_EQ(asked, c.address);
    ASSERT_TRUE(deadline);
    EXPECT_GE(*deadline, before + 2s);
    EXPECT_LE(*deadline, dialled + 2s);
    EXPECT_EQ(closed, c.opens);
    if (!c.opens) EXPECT_EQ(ms, 0);
    else EXPECT_GE(ms, 0);
  }
}

}  // namespace
}  // namespace tormel::tunnel
