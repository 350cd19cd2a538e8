// Proxy mode: the userspace tunnel behind the real local proxy, the system proxy settings pointed at it,
// and everything that must put them back.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "engine/flow_fixture_test.h"
#include "net/dial.h"
#include "net/echo_server.h"
#include "proxy/server.h"

namespace tormel::engine::flowtest {
namespace {

// A connection to 127.0.0.1:port whose reads give up after 5 s; -1 when refused.
int dialLocal(int64_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port comes from a number in the state's JSON, hence the narrowing before it is put in
  // network byte order.
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A completed connect is enough to count as listening. The socket is closed without a request, so
// the local proxy must cope with clients that say nothing.
bool listening(int64_t port) {
  int fd = dialLocal(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Reads until `want` bytes came or the peer stopped.
std::string readSome(int fd, size_t want) {
  std::string out;
  char buf[256];
  // A stream may deliver the bytes in pieces: with 4 wanted and 2 received, the next call asks for
  // 2. Never asking for more than is missing leaves later bytes for the next reader. A timeout
  // ends the loop too, and the result is then shorter than `want`.
  while (out.size() < want) {
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, want - out.size()), 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// An HTTP CONNECT through the local proxy, then `payload` sent and as many bytes read back.
std::string tunnelThrough(int64_t proxyPort, const std::string& target, const std::string& payload) {
  int fd = dialLocal(proxyPort);
  if (fd < 0) return "refused";
  const std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  const std::string ok = "HTTP/1.1 200 Connection Established\r\n\r\n";
  // Reads exactly the length of the success reply, so echoed bytes are not swallowed with it. Any
  // other reply is returned as far as it was read, which makes a failed comparison show what the
  // proxy said.
  std::string got = readSome(fd, ok.size());
  if (got == ok) {
    ::send(fd, payload.data(), payload.size(), MSG_NOSIGNAL);
    got = readSome(fd, payload.size());
  }
  ::close(fd);
  return got;
}

// Joins the flow fixture to an echo server, so bytes can really travel through the local proxy and
// the proxy tunnel's dialer and come back.
class ProxyModeTest : public FlowTest {
 protected:
  // Every connection the tunnel opens goes to the echo server, whatever its destination.
  void SetUp() override {
    FlowTest::SetUp();
    echo_.serveOne();
    proxyTun_->setAsyncDial([this](const Context& ctx, const std::string& network, const std::string&,
                                   net::AsyncDialDone done) {
      net::asyncDialDirect(*loops_, ctx, network, "127.0.0.1:" + std::to_string(echo_.port), std::move(done));
    });
  }
  static int64_t proxyPort(const Ev& state) { return state.num("proxy.port"); }
  // Only ErrTunnelClosed counts as down; figures that are missing for another reason do not.
  bool proxyTunnelDown() {
    auto st = proxyTun_->stats();
    return !st && st.error().is(net::ErrTunnelClosed);
  }
  std::shared_ptr<net::Loops> loops_ = std::make_shared<net::Loops>(2);
  net::EchoServer echo_;
};

TEST_F(ProxyModeTest, ConnectsThroughTheLocalProxyAndKeepsItAcrossReconnects) {
  Engine& e = start();
  // Taken before connecting, so the "preparing" state, already past when connect() returns, can
  // still be found.
  Mark from = rec_->mark();
  const Ev c = connect("FR", "proxy");
  auto prep = rec_->waitForState("preparing", from);
  ASSERT_TRUE(prep);
  // The local proxy is set up by the driver once its tunnel is up, so there is no port to show at
  // this stage.
  EXPECT_TRUE(prep->at("proxy").isNull());

  EXPECT_EQ(c.str("mode"), "proxy");
  const int64_t port = proxyPort(c);
  ASSERT_GT(port, 0);
  EXPECT_EQ(c.at("proxy").dump(), R"({"host":"127.0.0.1","port":)" + std::to_string(port) + "}");
  EXPECT_FALSE(c.at("killSwitch.active").asBool());
  // No kill switch policy was ever applied, which says more than the switch being inactive now.
  EXPECT_TRUE(ks_->policies().empty());
  EXPECT_FALSE(tunnel_->isUp);
  EXPECT_EQ(sysProxy_->inner.applies(), 1);
  EXPECT_EQ(sysProxy_->inner.host(), "127.0.0.1");
  EXPECT_EQ(sysProxy_->inner.port(), port);
  // A real connection, carried by the local proxy through the tunnel.
  EXPECT_EQ(tunnelThrough(port, "203.0.113.9:443", "ping"), "ping");
  advance(fastTiming().monitor);
  ASSERT_TRUE(rec_->waitFor("state", c, [](const Ev& s) { return s.num("stats.latencyMs") == 96; }));

  // Lost: the tunnel goes at once, the local proxy and the settings stay through the countdown and the
  // reconnect, which finds them in place.
  from = rec_->mark();
  loseConnection();
  auto off = rec_->waitFor("offline", from);
  ASSERT_TRUE(off);
  // The state is published before the event is sent, so the one just before "offline" is the state
  // of the lost connection.
  auto offState = rec_->before(*off);
  ASSERT_TRUE(offState);
  EXPECT_EQ(offState->num("proxy.port"), port);
  EXPECT_TRUE(listening(port));
  EXPECT_TRUE(sysProxy_->active());
  // The first attempt waits the base delay undoubled, so this step ends the countdown exactly.
  advance(fastTiming().backoffBase);
  auto again = rec_->waitForState("connected", *off);
  ASSERT_TRUE(again);
  EXPECT_EQ(proxyPort(*again), port);

  // A second proxy-mode connection reuses them too, and replaces no mode.
  from = rec_->mark();
  const Ev second = connect("DE", "proxy");
  EXPECT_EQ(proxyPort(second), port);
  EXPECT_EQ(second.str("replaced"), "");
  for (const auto& n : rec_->names(from)) EXPECT_NE(n, "mode_replaced");
  // Still one application after a reconnect and a second connection: ensureProxy() returns early
  // while its server exists, so the system settings are not touched again.
  EXPECT_EQ(sysProxy_->inner.applies(), 1);
  EXPECT_EQ(sysProxy_->inner.restores(), 0);
  EXPECT_TRUE(listening(port));

  ASSERT_TRUE(e.disconnect(Context::background()));
  State s = e.snapshot();
  EXPECT_EQ(s.status, kDisconnected);
  EXPECT_FALSE(s.proxy);
  EXPECT_FALSE(s.error);
  EXPECT_EQ(sysProxy_->inner.restores(), 1);
  EXPECT_FALSE(sysProxy_->active());
  EXPECT_FALSE(listening(port));
  EXPECT_TRUE(proxyTunnelDown());
}

TEST_F(ProxyModeTest, SwitchingModesReportsTheReplacedModeAndPutsTheSettingsBackFirst) {
  Engine& e = start();
  const int64_t port = proxyPort(connect("FR", "proxy"));

  // Seen by the service when the vpn attempt reserves its gateway.
  std::atomic<bool> proxyGoneFirst{false};
  // The order is sampled inside the service call. Once the test sees "connected", both steps are
  // over and nothing would tell which came first.
  backend_->set(backend_->onConnect, [&](const Context& ctx, const std::string& country) {
    proxyGoneFirst = !sysProxy_->active() && !listening(port);
    return mock_->connect(ctx, session_->get().deviceID, country, "vpn");
  });
  Mark from = rec_->mark();
  ASSERT_TRUE(e.connectMode("FR", "vpn"));
  auto replaced = rec_->waitFor("mode_replaced", from);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->data.dump(), R"({"from":"proxy","to":"vpn"})");
  // Each wait starts from the previous event, so the order is checked too: the replacement is
  // announced, then the new attempt prepares, then it connects.
  auto prep = rec_->waitForState("preparing", *replaced);
  ASSERT_TRUE(prep);
  EXPECT_EQ(prep->str("replaced"), "proxy");
  auto conn = rec_->waitForState("connected", *prep);
  ASSERT_TRUE(conn);
  EXPECT_TRUE(proxyGoneFirst);
  EXPECT_TRUE(conn->at("proxy").isNull());
  EXPECT_TRUE(conn->at("killSwitch.active").asBool());
  EXPECT_EQ(sysProxy_->inner.restores(), 1);
  // The handler reserves for "vpn" whatever mode is asked for, so it has to go before the proxy
  // connection below.
  backend_->set(backend_->onConnect, nullptr);

  // And back: the kill switch opens, the settings are applied anew.
  from = rec_->mark();
  const Ev back = connect("FR", "proxy");
  replaced = rec_->waitFor("mode_replaced", from);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->data.dump(), R"({"from":"vpn","to":"proxy"})");
  EXPECT_FALSE(ks_->armed());
  EXPECT_FALSE(tunnel_->isUp);
  // Leaving proxy mode dropped the local proxy, so a new one is started and its settings applied
  // again. The port may differ from the first, hence the comparison with the new state.
  EXPECT_EQ(sysProxy_->inner.applies(), 2);
  EXPECT_EQ(sysProxy_->inner.port(), proxyPort(back));
}

// Each failure of proxy mode ends the attempt with its code; nothing of it stays up.
TEST_F(ProxyModeTest, FailuresReachTheStateWithTheirCode) {
  // The first error is returned in place of a local proxy, the second by the system settings; an
  // empty one means that the step works. The unsupported case wraps its error to show that the
  // code is chosen by what the error is, while the message keeps the full text.
  struct Case {
    const char* name;
    Error listenErr, applyErr;
    std::string code, message;
  } cases[] = {
      {"listen", Error("bind : address already in use"), {}, "proxy_listen_failed", "bind : address already in use"},
      {"unsupported platform", {}, wrap(sysproxy::ErrUnsupported, "networksetup"), "proxy_unsupported",
       "networksetup : " + sysproxy::ErrUnsupported.text()},
      {"system settings", {}, Error("-setwebproxy : exit status 14"), "proxy_system_failed",
       "-setwebproxy : exit status 14"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new one for each case, so its counts start at zero and an error set earlier does not carry
    // over.
    sysProxy_ = std::make_shared<WatchedSysProxy>();
    if (c.applyErr) sysProxy_->inner.setErr(c.applyErr);
    std::shared_ptr<proxy::Server> started;
    auto o = options();
    o.proxyListen = [&](std::shared_ptr<net::AsyncDialer> d) -> Result<std::shared_ptr<proxy::Server>> {
      if (c.listenErr) return fail(c.listenErr);
      auto srv = proxy::Listen(std::move(d), loops_);
      // Kept so that its port can be tried after the failure; it stays null in the case where
      // listening fails.
      if (srv) started = *srv;
      return srv;
    };
    Engine& e = start(std::move(o));
    Mark from = rec_->mark();
    ASSERT_TRUE(e.connectMode("FR", "proxy"));
    auto err = rec_->waitFor("error", from);
    ASSERT_TRUE(err);
    // The message is encoded as JSON to get its quotes and any escapes; the codes are plain words
    // and go in directly.
    const std::string info = R"({"code":")" + c.code + R"(","message":)" + json::encode(c.message) + "}";
    EXPECT_EQ(err->data.dump(), info);
    // The failure is shown in the state first and sent as an event second, both with the same code
    // and message.
    auto last = rec_->before(*err);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->str("status"), "disconnected");
    EXPECT_EQ(last->at("error").dump(), info);
    EXPECT_TRUE(last->at("proxy").isNull());
    // The event may arrive before the flow has finished, so what is left over is examined only
    // once the engine is idle.
    ASSERT_TRUE(e.waitIdle(10s));
    EXPECT_TRUE(proxyTunnelDown());
    // Two of the cases do reach apply(), which fails; the count stays at zero because nothing was
    // put in place.
    EXPECT_EQ(sysProxy_->inner.applies(), 0);
    // Restoring is asked for even though nothing was applied: the driver leaves it to the manager
    // to know whether settings remain to put back.
    EXPECT_GE(sysProxy_->restoreCalls, 1);
    if (started) {
      EXPECT_FALSE(listening(started->port()));
    }
  }
}

TEST_F(ProxyModeTest, DisconnectShowsARestoreThatFailed) {
  Engine& e = start();
  const int64_t port = proxyPort(connect("FR", "proxy"));
  sysProxy_->setRestoreErr(Error("-setwebproxystate : exit status 1"));
  Mark from = rec_->mark();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(e.disconnect(Context::background()));
  // Capture began just before disconnect(), so the log holds what was written from then on.
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("proxy système : restauration impossible : -setwebproxystate : exit status 1\n"),
            std::string::npos)
      << log;
  // A failed restore does not keep the engine connected: the disconnect succeeds, and the error
  // stays in the final state for the user to see.
  State s = e.snapshot();
  EXPECT_EQ(s.status, kDisconnected);
  ASSERT_TRUE(s.error);
  EXPECT_EQ(s.error->code, "proxy_restore_failed");
  EXPECT_EQ(s.error->message, "-setwebproxystate : exit status 1");
  ASSERT_TRUE(rec_->waitFor("disconnected", from));
  // The failure is told through the state alone; an "error" event would read as a failed
  // connection attempt.
  for (const auto& n : rec_->names(from)) EXPECT_NE(n, "error");
  // The local proxy goes all the same.
  EXPECT_FALSE(listening(port));
}

TEST_F(ProxyModeTest, RefusedGatewayArmsNothingAndKeepsTheLocalProxy) {
  Engine& e = start();
  const int64_t port = proxyPort(connect("FR", "proxy"));
  mock_->simulateVerifyFailure();
  Mark from = rec_->mark();
  ASSERT_TRUE(e.connectMode("FR", "proxy"));
  ASSERT_TRUE(rec_->waitForState("blocked", from));
  ASSERT_TRUE(e.waitIdle(10s));
  // Empty for the whole test, so a refused gateway in proxy mode does not fall back on the kill
  // switch.
  EXPECT_TRUE(ks_->policies().empty());
  EXPECT_FALSE(ks_->armed());
  EXPECT_TRUE(proxyTunnelDown());
  // The settings and the local proxy stay as a pair while the tunnel behind them is down; the
  // disconnect below removes both.
  EXPECT_TRUE(sysProxy_->active());
  EXPECT_TRUE(listening(port));
  ASSERT_TRUE(e.disconnect(Context::background()));
  EXPECT_FALSE(sysProxy_->active());
  EXPECT_FALSE(listening(port));
}

TEST_F(ProxyModeTest, SignOutAndShutDownPutTheSettingsBack) {
  Engine& e = start();
  int64_t port = proxyPort(connect("FR", "proxy"));
  ASSERT_TRUE(e.logout(Context::background()));
  EXPECT_EQ(e.snapshot().status, kSignedOut);
  EXPECT_FALSE(sysProxy_->active());
  EXPECT_EQ(sysProxy_->inner.restores(), 1);
  EXPECT_FALSE(listening(port));

  // A second engine over the same fake system settings, so the count of restores carries on from
  // the sign-out.
  Engine& again = start();
  port = proxyPort(connect("FR", "proxy"));
  auto [ctx, cancel] = withCancel(Context::background());
  std::thread runner([&, ctx = ctx] { again.run(ctx); });
  // Cancellation may come before run() has begun, and must still lead to a full shutdown. The join
  // waits for run() to return, so the checks below see its final result.
  cancel();
  runner.join();
  EXPECT_FALSE(sysProxy_->active());
  // One restore from the sign-out and one from the shutdown; neither repeats the other's.
  EXPECT_EQ(sysProxy_->inner.restores(), 2);
  EXPECT_FALSE(listening(port));
  EXPECT_TRUE(proxyTunnelDown());
}

}  // namespace
}  // namespace tormel::engine::flowtest
