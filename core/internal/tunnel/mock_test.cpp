#include "tunnel/mock.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

namespace tormel::tunnel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
constexpr Clock::time_point kZero{};

TEST(Mock, CountersAcrossUpDropDown) {
  auto m = NewMock(214);
  EXPECT_EQ(m->Name(), "mock0");

  // Never brought up: zero figures, no handshake, the latency it was built with.
  auto s = m->Stats();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->RxBytes, 0u);
  EXPECT_EQ(s->TxBytes, 0u);
  EXPECT_EQ(s->LastHandshake, kZero);
  EXPECT_EQ(s->LatencyMs, 214);

  auto before = Clock::now();
  ASSERT_TRUE(m->Up(Context::background(), Config{}));
  s = m->Stats();
  EXPECT_EQ(s->RxBytes, 1'240'180'000u);
  EXPECT_EQ(s->TxBytes, 84'012'000u);
  EXPECT_GE(s->LastHandshake, before);
  s = m->Stats();
  EXPECT_EQ(s->RxBytes, 1'240'360'000u);
  EXPECT_EQ(s->TxBytes, 84'024'000u);

  // An outage freezes the figures and clears the handshake.
  m->Drop();
  for (int i = 0; i < 2; i++) {
    s = m->Stats();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->RxBytes, 1'240'360'000u);
    EXPECT_EQ(s->LastHandshake, kZero);
  }
  // Down keeps the figures where they stopped; the next Up ends the outage and starts afresh.
  ASSERT_TRUE(m->Down());
  EXPECT_EQ(m->Stats()->TxBytes, 84'024'000u);
  ASSERT_TRUE(m->Up(Context::background(), Config{}));
  s = m->Stats();
  EXPECT_EQ(s->RxBytes, 1'240'180'000u);
  EXPECT_NE(s->LastHandshake, kZero);
  // Up while up simply starts again.
  ASSERT_TRUE(m->Up(Context::background(), Config{}));
  EXPECT_EQ(m->Stats()->RxBytes, 1'240'180'000u);
}

// Both simulated tunnels wait their start-up delay unless the context ends first.
TEST(Mock, UpDelayEndsWithTheContext) {
  auto m = NewMock(214);
  auto p = NewMockProxyTunnel();
  m->UpDelay = 10s;
  p->UpDelay = 10s;
  auto [ctx, cancel] = withCancel(Context::background());
  auto upM = std::async(std::launch::async, [&, c = ctx] { return m->Up(c, Config{}); });
  auto upP = std::async(std::launch::async, [&, c = ctx] { return p->Up(c, Config{}); });
  cancel();
  auto sm = upM.get();
  auto sp = upP.get();
  ASSERT_FALSE(sm);
  ASSERT_FALSE(sp);
  EXPECT_TRUE(sm.error().is(ErrCanceled));
  EXPECT_TRUE(sp.error().is(ErrCanceled));
  // Nothing changed.
  EXPECT_EQ(m->Stats()->RxBytes, 0u);
  EXPECT_TRUE(p->Stats().error().is(ErrTunnelClosed));

  m->UpDelay = 2ms;
  p->UpDelay = 2ms;
  ASSERT_TRUE(m->Up(Context::background(), Config{}));
  ASSERT_TRUE(p->Up(Context::background(), Config{}));
  EXPECT_EQ(m->Stats()->RxBytes, 1'240'180'000u);
  EXPECT_TRUE(p->Stats());
}

TEST(MockProxyTunnel, StatsAndOutage) {
  auto p = NewMockProxyTunnel();
  auto s = p->Stats();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(ErrTunnelClosed));
  EXPECT_EQ(s.error().text(), "tunnel fermé");

  ASSERT_TRUE(p->Up(Context::background(), Config{}));
  s = p->Stats();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->RxBytes, 24'000u);
  EXPECT_EQ(s->TxBytes, 3'000u);
  EXPECT_EQ(s->LatencyMs, 96);
  EXPECT_NE(s->LastHandshake, kZero);

  p->Drop();
  s = p->Stats();
  ASSERT_TRUE(s);  // up but dropped: frozen figures, no error
  EXPECT_EQ(s->RxBytes, 24'000u);
  EXPECT_EQ(s->LastHandshake, kZero);
  auto c = p->DialContext(Context::background(), "tcp", "127.0.0.1:9");
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(ErrTunnelClosed));

  ASSERT_TRUE(p->Down());
  EXPECT_TRUE(p->Stats().error().is(ErrTunnelClosed));
  EXPECT_TRUE(p->DialContext(Context::background(), "tcp", "127.0.0.1:9").error().is(ErrTunnelClosed));

  // Up again: the outage is over and the counters restart.
  ASSERT_TRUE(p->Up(Context::background(), Config{}));
  EXPECT_EQ(p->Stats()->RxBytes, 24'000u);
}

// The hook is called outside the lock: several connections may be set up at once.
TEST(MockProxyTunnel, DialHookRunsConcurrently) {
  auto p = NewMockProxyTunnel();
  ASSERT_TRUE(p->Up(Context::background(), Config{}));
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  std::vector<std::string> seen;
  p->SetDial([&](const Context&, const std::string& network, const std::string& address) -> ConnResult {
    std::unique_lock lk(mu);
    seen.push_back(network + " " + address);
    inside++;
    cv.notify_all();
    // Both calls must be inside at the same time; a lock held across the hook would deadlock here.
    if (!cv.wait_for(lk, 10s, [&] { return inside == 2; })) return fail("alone");
    return fail("hook");
  });
  auto a = std::async(std::launch::async, [&] { return p->DialContext(Context::background(), "tcp", "a.example:80"); });
  auto b = std::async(std::launch::async, [&] { return p->DialContext(Context::background(), "tcp", "b.example:443"); });
  // Stats is not held up by a connection being set up.
  EXPECT_TRUE(p->Stats());
  auto ra = a.get();
  auto rb = b.get();
  EXPECT_EQ(ra.error().text(), "hook");
  EXPECT_EQ(rb.error().text(), "hook");
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"tcp a.example:80", "tcp b.example:443"}));
}

// A loopback listener on a free port; accepts one connection and echoes what it reads.
struct EchoServer {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  uint16_t port = 0;
  std::thread th;
  EchoServer() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 4) != 0) return;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  void serveOne() {
    th = std::thread([this] {
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) return;
      char buf[256];
      ssize_t n;
      while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) ::send(c, buf, n, MSG_NOSIGNAL);
      ::close(c);
    });
  }
  ~EchoServer() {
    ::shutdown(fd, SHUT_RDWR);
    if (th.joinable()) th.join();
    ::close(fd);
  }
};

TEST(MockProxyTunnel, DirectConnectionWithoutHook) {
  EchoServer echo;
  ASSERT_NE(echo.port, 0);
  echo.serveOne();
  auto p = NewMockProxyTunnel();
  ASSERT_TRUE(p->Up(Context::background(), Config{}));
  auto c = p->DialContext(Context::background(), "tcp", "127.0.0.1:" + std::to_string(echo.port));
  ASSERT_TRUE(c) << c.error().text();
  auto conn = std::move(*c);
  std::string msg = "hello";
  ASSERT_EQ(conn->write(std::as_bytes(std::span(msg))).value_or(0), 5u);
  std::array<std::byte, 16> buf;
  size_t got = 0;
  while (got < 5) {
    auto n = conn->read(std::span(buf).subspan(got));
    ASSERT_TRUE(n && *n > 0);
    got += *n;
  }
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), got), "hello");

  // close wakes a read blocked in another thread, and may be called again.
  auto reader = std::async(std::launch::async, [&] { return conn->read(buf); });
  std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(conn->close());
  EXPECT_TRUE(conn->close());
  auto r = reader.get();
  EXPECT_TRUE(!r || *r == 0);
  EXPECT_FALSE(conn->write(std::as_bytes(std::span(msg))));
}

TEST(MockProxyTunnel, DirectConnectionFailures) {
  auto p = NewMockProxyTunnel();
  ASSERT_TRUE(p->Up(Context::background(), Config{}));
  // A port with no listener.
  int port;
  {
    EchoServer gone;
    port = gone.port;
  }
  auto c = p->DialContext(Context::background(), "tcp", "127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "dial tcp 127.0.0.1:" + std::to_string(port) + " : connect : Connection refused");

  EXPECT_FALSE(p->DialContext(Context::background(), "udp", "127.0.0.1:53"));
  EXPECT_FALSE(p->DialContext(Context::background(), "tcp", "127.0.0.1"));

  // An ended context stops the set-up with its error.
  auto [ctx, cancel] = withCancel(Context::background());
  cancel();
  c = p->DialContext(ctx, "tcp", "127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(ErrCanceled));
}

// A connection set-up that hangs (the listener's accept queue is full, so its SYNs go unanswered)
// ends when the context does.
TEST(MockProxyTunnel, ContextEndsAHangingConnect) {
  EchoServer full;
  ASSERT_NE(full.port, 0);
  ::listen(full.fd, 0);
  auto p = NewMockProxyTunnel();
  ASSERT_TRUE(p->Up(Context::background(), Config{}));
  std::string addr = "127.0.0.1:" + std::to_string(full.port);
  std::vector<std::unique_ptr<Conn>> queued;
  Error last;
  for (int i = 0; i < 8 && !last; i++) {
    auto [ctx, cancel] = withTimeout(Context::background(), 100ms);
    auto c = p->DialContext(ctx, "tcp", addr);
    if (c) queued.push_back(std::move(*c));
    else last = c.error();
  }
  ASSERT_TRUE(last) << "the accept queue never filled";
  EXPECT_TRUE(last.is(ErrDeadlineExceeded)) << last.text();
}

TEST(MockKillSwitch, KeepsTheLastPolicy) {
  MockKillSwitch ks;
  EXPECT_FALSE(ks.Armed());
  EXPECT_TRUE(ks.Disarm());
  Policy pol{{*IPAddr::parse("203.0.113.7")}, "mock0", "en0", "501"};
  ASSERT_TRUE(ks.Arm(pol));
  EXPECT_TRUE(ks.Armed());
  ASSERT_TRUE(ks.Disarm());
  EXPECT_FALSE(ks.Armed());
  auto kept = ks.Policy();
  EXPECT_EQ(kept.Interface, "mock0");
  ASSERT_EQ(kept.Allow.size(), 1u);
  EXPECT_EQ(kept.Allow[0].str(), "203.0.113.7");
}

}  // namespace
}  // namespace tormel::tunnel
