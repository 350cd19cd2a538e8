#include "netstacktun/tunnel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "wireguard/testnet.h"

namespace tormel::netstacktun {
namespace {

using namespace std::chrono_literals;

tunnel::Config sampleConfig() {
  tunnel::Config c;
  for (size_t i = 0; i < c.privateKey.size(); i++) {
    c.privateKey[i] = static_cast<uint8_t>(0x40 + i);
    c.peerPublicKey[i] = static_cast<uint8_t>(0x90 + i);
  }
  c.endpoint = "192.0.2.1:51820";
  c.address = "10.64.0.2/32";
  c.dns = {"10.64.0.1", "fd00::53"};
  c.allowedIPs = {"0.0.0.0/0", "::/0"};
  return c;
}

// A tunnel whose device talks to an in-memory UDP network where nobody answers, with a probe and a
// clock of the test's.
struct Rig {
  std::shared_ptr<wireguard::MemoryNetwork> udp = std::make_shared<wireguard::MemoryNetwork>();
  std::mutex mu;
  std::vector<std::string> probes;
  std::atomic<int> binds{0};
  Error bindErr;
  std::atomic<std::chrono::steady_clock::duration> clock{std::chrono::hours(1000)};
  std::unique_ptr<Tunnel> t;

  Rig() {
    Platform p;
    p.newBind = [this]() -> std::unique_ptr<wireguard::Bind> {
      binds++;
      if (bindErr) return std::make_unique<FailingBind>(bindErr);
      return std::make_unique<wireguard::MemoryBind>(udp, *wireguard::IpAddr::parse("192.0.2.2"));
    };
    p.logSink = [](std::string_view) {};
    p.probe = [this](netstack::Net&, const std::string& server) -> int64_t {
      std::lock_guard lk(mu);
      probes.push_back(server);
      return 37;
    };
    p.now = [this] { return std::chrono::steady_clock::time_point{} + clock.load(); };
    t = std::make_unique<Tunnel>(p);
  }
  void advance(std::chrono::steady_clock::duration d) { clock = clock.load() + d; }
  size_t probeCount() {
    std::lock_guard lk(mu);
    return probes.size();
  }

  struct FailingBind final : wireguard::Bind {
    explicit FailingBind(Error e) : err(std::move(e)) {}
    Result<uint16_t> open(uint16_t) override { return fail(err); }
    size_t receivers() const override { return 0; }
    Result<size_t> receive(size_t, std::span<wireguard::Datagram>) override { return fail("closed"); }
    Status send(std::span<const std::span<const uint8_t>>, const wireguard::Endpoint&) override { return ok(); }
    Status setMark(uint32_t) override { return ok(); }
    void close() override {}
    Error err;
  };
};

void expectClosed(Tunnel& t) {
  auto st = t.stats();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(net::ErrTunnelClosed));
  EXPECT_EQ(st.error().text(), "tunnel fermé");
  auto c = t.dialContext(Context::background(), "tcp", "10.64.0.1:80");
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(net::ErrTunnelClosed));
  EXPECT_EQ(c.error().text(), "tunnel fermé");

  std::promise<Result<net::AsyncConnPtr>> got;
  std::atomic<bool> returned{false}, inside{false};
  t.asyncDial(Context::background(), "tcp", "10.64.0.1:80", [&](Result<net::AsyncConnPtr> r) {
    if (!returned) inside = true;
    got.set_value(std::move(r));
  });
  returned = true;
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(net::ErrTunnelClosed));
}

TEST(Tunnel, UpRefusals) {
  const Error boom("boom");
  struct Case {
    std::string name;
    std::function<void(tunnel::Config&, Rig&)> change;
    std::string wantPrefix;  // "" : the platform's error unchanged
    bool deviceMade;
  } cases[] = {
      {"address without a prefix length", [](tunnel::Config& c, Rig&) { c.address = "10.64.0.2"; },
       "adresse du tunnel invalide : ", false},
      {"address not an address", [](tunnel::Config& c, Rig&) { c.address = "tunnel/32"; }, "adresse du tunnel invalide : ",
       false},
      {"a host name among the DNS servers", [](tunnel::Config& c, Rig&) { c.dns = {"10.64.0.1", "dns.example"}; },
       "DNS du tunnel invalide : ", false},
      {"an MTU the stack cannot take", [](tunnel::Config& c, Rig&) { c.mtu = 100; }, "pile réseau du tunnel : ", false},
      {"configuration refused", [](tunnel::Config& c, Rig&) { c.endpoint = "nowhere"; }, "configuration WireGuard : ", true},
      {"device cannot come up", [&](tunnel::Config&, Rig& r) { r.bindErr = boom; }, "", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    tunnel::Config cfg = sampleConfig();
    c.change(cfg, rig);
    auto s = rig.t->up(Context::background(), cfg);
    ASSERT_FALSE(s);
    if (c.wantPrefix.empty()) {
      EXPECT_TRUE(s.error().is(boom)) << s.error().text();
    } else {
      EXPECT_TRUE(s.error().text().starts_with(c.wantPrefix)) << s.error().text();
      EXPECT_GT(s.error().text().size(), c.wantPrefix.size()) << "the cause's text follows";
    }
    EXPECT_EQ(rig.binds > 0, c.deviceMade);
    expectClosed(*rig.t);

    // Nothing was left behind: a fresh Up starts afresh.
    EXPECT_TRUE(rig.t->down());
    rig.bindErr = Error();
    ASSERT_TRUE(rig.t->up(Context::background(), sampleConfig()));
    EXPECT_TRUE(rig.t->down());
  }
}

TEST(Tunnel, SessionStatsAndProbeGate) {
  Rig rig;
  expectClosed(*rig.t);
  ASSERT_TRUE(rig.t->up(Context::background(), sampleConfig()));
  auto again = rig.t->up(Context::background(), sampleConfig());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "tunnel déjà ouvert");

  // The first Stats probes the first DNS server; then at most one probe every 10 s (strictly more).
  auto st = rig.t->stats();
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->latencyMs, 37);
  EXPECT_EQ(st->lastHandshake, std::chrono::system_clock::time_point{});
  ASSERT_EQ(rig.probeCount(), 1u);
  EXPECT_EQ(rig.probes[0], "10.64.0.1");
  rig.advance(10s);
  EXPECT_EQ(rig.t->stats()->latencyMs, 37);
  EXPECT_EQ(rig.probeCount(), 1u);
  rig.advance(1ms);
  ASSERT_TRUE(rig.t->stats());
  EXPECT_EQ(rig.probeCount(), 2u);

  EXPECT_TRUE(rig.t->down());
  EXPECT_TRUE(rig.t->down());
  expectClosed(*rig.t);

  // Without DNS servers there is nothing to probe.
  tunnel::Config noDns = sampleConfig();
  noDns.dns.clear();
  ASSERT_TRUE(rig.t->up(Context::background(), noDns));
  rig.advance(1h);
  EXPECT_EQ(rig.t->stats()->latencyMs, 0);
  EXPECT_EQ(rig.probeCount(), 2u);
  EXPECT_TRUE(rig.t->down());
}

TEST(Tunnel, DownEndsDialsInProgress) {
  Rig rig;
  ASSERT_TRUE(rig.t->up(Context::background(), sampleConfig()));
  // Nobody answers the handshake: the dial waits on the tunnel.
  std::promise<Result<net::AsyncConnPtr>> got;
  rig.t->asyncDial(Context::background(), "tcp", "203.0.113.9:80",
                   [&](Result<net::AsyncConnPtr> r) { got.set_value(std::move(r)); });
  EXPECT_TRUE(rig.t->down());
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready) << "a dial outlived the tunnel";
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(net::ErrTunnelClosed)) << r.error().text();
}

// What the local proxy dials through the tunnel never leads to a local destination: refused at once,
// without waiting on the tunnel (whose peer never answers here).
TEST(Tunnel, DialsNeverLeadToALocalDestination) {
  Rig rig;
  ASSERT_TRUE(rig.t->up(Context::background(), sampleConfig()));
  for (const char* address : {"10.64.0.1:53", "127.0.0.1:80", "[::1]:80", "[::ffff:192.168.1.1]:80"}) {
    SCOPED_TRACE(address);
    auto c = rig.t->dialContext(Context::background(), "tcp", address);
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().is(net::ErrLocalRefused)) << c.error().text();
  }
  EXPECT_TRUE(rig.t->down());
}

}  // namespace
}  // namespace tormel::netstacktun
