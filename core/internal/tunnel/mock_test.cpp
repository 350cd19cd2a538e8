#include "tunnel/mock.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "base/eventually.h"
#include "net/dial.h"
#include "net/echo_server.h"

namespace tormel::tunnel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

const Context bg = Context::background();
constexpr Clock::time_point kZero{};

TEST(Mock, CountersAcrossUpDropDown) {
  auto m = NewMock(214);
  EXPECT_EQ(m->name(), "mock0");

  // Never brought up: zero figures, no handshake, the latency it was built with.
  auto s = m->stats();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->rxBytes, 0u);
  EXPECT_EQ(s->txBytes, 0u);
  EXPECT_EQ(s->lastHandshake, kZero);
  EXPECT_EQ(s->latencyMs, 214);

  auto before = Clock::now();
  ASSERT_TRUE(m->up(Context::background(), Config{}));
  s = m->stats();
  EXPECT_EQ(s->rxBytes, 1'240'180'000u);
  EXPECT_EQ(s->txBytes, 84'012'000u);
  EXPECT_GE(s->lastHandshake, before);
  s = m->stats();
  EXPECT_EQ(s->rxBytes, 1'240'360'000u);
  EXPECT_EQ(s->txBytes, 84'024'000u);

  // An outage freezes the figures and clears the handshake.
  m->drop();
  for (int i = 0; i < 2; i++) {
    s = m->stats();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->rxBytes, 1'240'360'000u);
    EXPECT_EQ(s->lastHandshake, kZero);
  }
  // Down keeps the figures where they stopped; the next Up ends the outage and starts afresh.
  ASSERT_TRUE(m->down());
  EXPECT_EQ(m->stats()->txBytes, 84'024'000u);
  ASSERT_TRUE(m->up(Context::background(), Config{}));
  s = m->stats();
  EXPECT_EQ(s->rxBytes, 1'240'180'000u);
  EXPECT_NE(s->lastHandshake, kZero);
  // Up while up simply starts again.
  ASSERT_TRUE(m->up(Context::background(), Config{}));
  EXPECT_EQ(m->stats()->rxBytes, 1'240'180'000u);
}

// Both simulated tunnels wait their start-up delay unless the context ends first.
TEST(Mock, UpDelayEndsWithTheContext) {
  auto m = NewMock(214);
  auto p = NewMockProxyTunnel();
  m->upDelay = 10s;
  p->upDelay = 10s;
  auto [ctx, cancel] = withCancel(Context::background());
  auto upM = std::async(std::launch::async, [&, c = ctx] { return m->up(c, Config{}); });
  auto upP = std::async(std::launch::async, [&, c = ctx] { return p->up(c, Config{}); });
  cancel();
  auto sm = upM.get();
  auto sp = upP.get();
  ASSERT_FALSE(sm);
  ASSERT_FALSE(sp);
  EXPECT_TRUE(sm.error().is(ErrCanceled));
  EXPECT_TRUE(sp.error().is(ErrCanceled));
  // Nothing changed.
  EXPECT_EQ(m->stats()->rxBytes, 0u);
  EXPECT_TRUE(p->stats().error().is(net::ErrTunnelClosed));

  m->upDelay = 2ms;
  p->upDelay = 2ms;
  ASSERT_TRUE(m->up(Context::background(), Config{}));
  ASSERT_TRUE(p->up(Context::background(), Config{}));
  EXPECT_EQ(m->stats()->rxBytes, 1'240'180'000u);
  EXPECT_TRUE(p->stats());
}

TEST(MockProxyTunnel, StatsAndOutage) {
  auto p = NewMockProxyTunnel();
  auto s = p->stats();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(net::ErrTunnelClosed));
  EXPECT_EQ(s.error().text(), "tunnel fermé");

  ASSERT_TRUE(p->up(Context::background(), Config{}));
  s = p->stats();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->rxBytes, 24'000u);
  EXPECT_EQ(s->txBytes, 3'000u);
  EXPECT_EQ(s->latencyMs, 96);
  EXPECT_NE(s->lastHandshake, kZero);

  p->drop();
  s = p->stats();
  ASSERT_TRUE(s);  // up but dropped: frozen figures, no error
  EXPECT_EQ(s->rxBytes, 24'000u);
  EXPECT_EQ(s->lastHandshake, kZero);
  auto c = p->dialContext(Context::background(), "tcp", "127.0.0.1:9");
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(net::ErrTunnelClosed));

  ASSERT_TRUE(p->down());
  EXPECT_TRUE(p->stats().error().is(net::ErrTunnelClosed));
  EXPECT_TRUE(p->dialContext(Context::background(), "tcp", "127.0.0.1:9").error().is(net::ErrTunnelClosed));

  // Up again: the outage is over and the counters restart.
  ASSERT_TRUE(p->up(Context::background(), Config{}));
  EXPECT_EQ(p->stats()->rxBytes, 24'000u);
}

// The hook is called outside the lock: several connections may be set up at once.
TEST(MockProxyTunnel, DialHookRunsConcurrently) {
  auto p = NewMockProxyTunnel();
  ASSERT_TRUE(p->up(Context::background(), Config{}));
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  std::vector<std::string> seen;
  p->setDial([&](const Context&, const std::string& network, const std::string& address) -> net::ConnResult {
    std::unique_lock lk(mu);
    seen.push_back(network + " " + address);
    inside++;
    cv.notify_all();
    // Both calls must be inside at the same time; a lock held across the hook would deadlock here.
    if (!cv.wait_for(lk, 10s, [&] { return inside == 2; })) return fail("alone");
    return fail("hook");
  });
  auto a = std::async(std::launch::async, [&] { return p->dialContext(Context::background(), "tcp", "a.example:80"); });
  auto b = std::async(std::launch::async, [&] { return p->dialContext(Context::background(), "tcp", "b.example:443"); });
  // Stats is not held up by a connection being set up.
  EXPECT_TRUE(p->stats());
  auto ra = a.get();
  auto rb = b.get();
  EXPECT_EQ(ra.error().text(), "hook");
  EXPECT_EQ(rb.error().text(), "hook");
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"tcp a.example:80", "tcp b.example:443"}));
}

// One event-driven dial through d, waited for.
Result<net::AsyncConnPtr> asyncDial(net::AsyncDialer& d, const std::string& address) {
  std::promise<Result<net::AsyncConnPtr>> done;
  d.asyncDial(bg, "tcp", address, [&](Result<net::AsyncConnPtr> r) { done.set_value(std::move(r)); });
  auto f = done.get_future();
  if (f.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "no completion";
    std::abort();
  }
  return f.get();
}

// Without a hook the connections come straight from the host, which never lets them lead back to this
// machine: a literal local address, or a name that resolves to one, is refused before any connection.
TEST(MockProxyTunnel, DirectConnectionsNeverLeadBackToThisMachine) {
  net::EchoServer echo;
  ASSERT_NE(echo.port, 0);
  auto p = NewMockProxyTunnel();
  ASSERT_TRUE(p->up(Context::background(), Config{}));
  const std::string port = std::to_string(echo.port);
  for (const std::string& address : {"127.0.0.1:" + port, "localhost:" + port, "0.0.0.0:" + port}) {
    SCOPED_TRACE(address);
    auto c = p->dialContext(Context::background(), "tcp", address);
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().is(net::ErrLocalRefused)) << c.error().text();
    auto a = asyncDial(*p, address);
    ASSERT_FALSE(a);
    EXPECT_TRUE(a.error().is(net::ErrLocalRefused)) << a.error().text();
  }
  EXPECT_FALSE(echo.pending()) << "a refused dial reached the listener";
}

TEST(MockProxyTunnel, AsyncDialFollowsTheTunnelAndItsHook) {
  auto p = NewMockProxyTunnel();
  EXPECT_TRUE(asyncDial(*p, "example.com:80").error().is(net::ErrTunnelClosed));
  ASSERT_TRUE(p->up(Context::background(), Config{}));
  std::vector<std::string> seen;
  Error hookErr("hook");
  net::Loops loops(1);
  p->setAsyncDial([&](const Context&, const std::string& network, const std::string& address, net::AsyncDialDone done) {
    seen.push_back(network + " " + address);
    net::failDialLater(loops, std::move(done), hookErr);
  });
  EXPECT_TRUE(asyncDial(*p, "example.com:80").error().is(hookErr));
  EXPECT_EQ(seen, std::vector<std::string>{"tcp example.com:80"});
  p->drop();
  EXPECT_TRUE(asyncDial(*p, "example.com:80").error().is(net::ErrTunnelClosed));
  ASSERT_TRUE(p->down());
  EXPECT_TRUE(asyncDial(*p, "example.com:80").error().is(net::ErrTunnelClosed));
  EXPECT_EQ(seen.size(), 1u);
}

TEST(MockKillSwitch, KeepsTheLastPolicy) {
  MockKillSwitch ks;
  EXPECT_FALSE(ks.armed());
  EXPECT_TRUE(ks.disarm(bg));
  Policy pol{{*net::IPAddr::parse("203.0.113.7")}, "mock0", "en0", "501"};
  ASSERT_TRUE(ks.arm(bg, pol));
  EXPECT_TRUE(ks.armed());
  ASSERT_TRUE(ks.disarm(bg));
  EXPECT_FALSE(ks.armed());
  auto kept = ks.policy();
  EXPECT_EQ(kept.interface, "mock0");
  ASSERT_EQ(kept.allow.size(), 1u);
  EXPECT_EQ(kept.allow[0].str(), "203.0.113.7");
}

}  // namespace
}  // namespace tormel::tunnel
