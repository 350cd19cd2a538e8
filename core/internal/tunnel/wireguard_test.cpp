/*
 * Checks the configuration and status texts as plain functions, then drives WireGuard through
 * whole sessions on a real wireguard::Device over fake interfaces, sockets, host configuration and
 * clock. Rig plugs the fakes into a WireGuardPlatform and keeps a Gate for the interfaces and
 * sockets it hands out, so a test can inject an error, move the clock and see afterwards what was
 * closed. The global new and delete are replaced as well, which lets SecretWatch look for the
 * private key's hex text in memory being freed.
 */
#include "tunnel/wireguard.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <condition_variable>
#include <thread>

#include "base/encoding.h"
#include "wireguard/device.h"

// operator new below allocates with malloc, so freeing with free is the matching call.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Every block freed on a thread that watches for a secret is searched for it first: a secret's text
// must be wiped before its memory goes back to the allocator.
namespace {
// Thread-local, so the device's own threads are neither searched nor able to disturb the count. It
// points at the text inside a live SecretWatch.
thread_local const std::string* watchedSecret = nullptr;
thread_local int secretLeaks = 0;

// Runs inside operator delete, so it must not allocate or free through new and delete itself: a
// string_view over the block is enough.
void checkFreed(void* p) {
  if (!p || !watchedSecret) return;
  // The usable size can be larger than what was asked for, so the spare bytes at the end are
  // searched too. A block counts once, however many copies it holds.
  std::string_view block(static_cast<const char*>(p), malloc_usable_size(p));
  if (block.find(*watchedSecret) != std::string_view::npos) ++secretLeaks;
}
}  // namespace

// malloc(0) may return null, but operator new has to return a valid pointer, so a request for 0
// bytes asks for 1. The standard new[] and delete[] forward to these functions and are covered
// with them.
void* operator new(size_t n) {
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  checkFreed(p);
  std::free(p);
}
// The sized form is replaced too, since compilers may call it directly. Its size is not needed:
// checkFreed asks the allocator.
void operator delete(void* p, size_t) noexcept {
  checkFreed(p);
  std::free(p);
}

namespace tormel::tunnel {
namespace {

// Counts the freed blocks that still hold `secret` while it is alive.
struct SecretWatch {
  // Stores the address of its own member, so a watch must stay where it was built, and on the
  // thread whose frees it counts. The count restarts at 0, so two watches must not overlap on one
  // thread.
  explicit SecretWatch(std::string secret) : text(std::move(secret)) {
    secretLeaks = 0;
    watchedSecret = &text;
  }
  // Runs before text is destroyed; with the pointer still set, freeing the watch's own copy of the
  // secret would count as a leak.
  ~SecretWatch() { watchedSecret = nullptr; }
  int leaks() const { return secretLeaks; }
  std::string text;
};

using namespace std::chrono_literals;
using SysTime = std::chrono::system_clock::time_point;

// Consecutive bytes, so that a dropped, repeated or swapped byte shows in the hex text. From 0xe0
// the 32 values end exactly at 0xff.
Key keyOf(uint8_t first) {
  Key k;
  for (size_t i = 0; i < k.size(); i++) k[i] = static_cast<uint8_t>(first + i);
  return k;
}

Config sampleConfig() {
  Config c;
  c.privateKey = keyOf(0xe0);  // e0 .. ff: the high digits must come out lower-case
  c.peerPublicKey = keyOf(0x00);
  c.endpoint = "203.0.113.7:51820";
  c.address = "10.64.0.2/32";
  // Two servers, so that the latency test can tell that only the first is probed.
  c.dns = {"10.64.0.1", "fd00::53"};
  c.allowedIPs = {"0.0.0.0/0", "::/0"};
  // Differs from the default of 1420, so a session that ignored the configured value would be
  // noticed.
  c.mtu = 1380;
  c.blockIPv6 = true;
  c.dnsProtection = true;
  return c;
}

// Written out rather than made with hexEncode, which UAPI uses, so a mistake in the encoder cannot
// cancel itself out.
const std::string kPrivHex = "e0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
const std::string kPubHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// ------------------------------------------------------------------------------------------ UAPI

TEST(UAPI, ConfigurationText) {
  // The wanted texts are complete, so the order of the lines and the final line feed are checked
  // along with the values.
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    std::string want;
  } cases[] = {
      {"full", [](Config&) {},
       "private_key=" + kPrivHex + "\nreplace_peers=true\npublic_key=" + kPubHex +
           "\nendpoint=203.0.113.7:51820\npersistent_keepalive_interval=25\nreplace_allowed_ips=true\n"
           "allowed_ip=0.0.0.0/0\nallowed_ip=::/0\n"},
      {"IPv6 endpoint kept in brackets", [](Config& c) { c.endpoint = "[2001:db8::7]:443"; },
       "private_key=" + kPrivHex + "\nreplace_peers=true\npublic_key=" + kPubHex +
           "\nendpoint=[2001:db8::7]:443\npersistent_keepalive_interval=25\nreplace_allowed_ips=true\n"
           "allowed_ip=0.0.0.0/0\nallowed_ip=::/0\n"},
      {"networks in order, unchanged", [](Config& c) { c.allowedIPs = {"10.0.0.0/8", "10.64.0.1/32", "fd00::/8"}; },
       "private_key=" + kPrivHex + "\nreplace_peers=true\npublic_key=" + kPubHex +
           "\nendpoint=203.0.113.7:51820\npersistent_keepalive_interval=25\nreplace_allowed_ips=true\n"
           "allowed_ip=10.0.0.0/8\nallowed_ip=10.64.0.1/32\nallowed_ip=fd00::/8\n"},
      {"no networks", [](Config& c) { c.allowedIPs.clear(); },
       "private_key=" + kPrivHex + "\nreplace_peers=true\npublic_key=" + kPubHex +
           "\nendpoint=203.0.113.7:51820\npersistent_keepalive_interval=25\nreplace_allowed_ips=true\n"},
      {"host settings leave the text alone",
       [](Config& c) {
         // These are the Config fields UAPI does not read, so the wanted text is the same as in
         // the "full" case.
         c.dns = {"1.1.1.1"};
         c.address = "10.9.9.9/24";
         c.mtu = 0;
         c.blockIPv6 = c.dnsProtection = false;
       },
       "private_key=" + kPrivHex + "\nreplace_peers=true\npublic_key=" + kPubHex +
           "\nendpoint=203.0.113.7:51820\npersistent_keepalive_interval=25\nreplace_allowed_ips=true\n"
           "allowed_ip=0.0.0.0/0\nallowed_ip=::/0\n"},
  };
  for (auto& c : cases) {
    // Each case changes a fresh copy, so no case sees another's change.
    Config cfg = sampleConfig();
    c.change(cfg);
    EXPECT_EQ(UAPI(cfg), c.want) << c.name;
  }
}

// ---------------------------------------------------------------------------------------- ParseIPC

SysTime at(int64_t sec, int64_t nsec = 0) {
  // The cast is needed where the system clock ticks more coarsely than nanoseconds. ParseIPC casts
  // the same way, so both sides lose the same digits.
  return SysTime{} + std::chrono::duration_cast<SysTime::duration>(std::chrono::seconds(sec) + std::chrono::nanoseconds(nsec));
}

// In the junk case only the line rx_bytes=3 adds anything: the lines without '=' are skipped,
// "RX_BYTES" and "unknown" match no key, and the other values are not pure decimal numbers within
// 64 bits, so they count as 0. 18446744073709551615 does fit in 64 bits, but becomes -1 as a
// signed number and is dropped.
TEST(ParseIPC, StatusTexts) {
  struct Case {
    std::string name;
    std::string text;
    uint64_t rx, tx;
    SysTime handshake;
  } cases[] = {
      {"one peer as wireguard-go answers",
       "private_key=" + kPrivHex + "\nlisten_port=41414\npublic_key=" + kPubHex + "\npreshared_key=" + std::string(64, '0') +
           "\nprotocol_version=1\nendpoint=203.0.113.7:51820\nlast_handshake_time_sec=1700000000\n"
           "last_handshake_time_nsec=123456789\ntx_bytes=2960\nrx_bytes=1468\npersistent_keepalive_interval=25\n"
           "allowed_ip=0.0.0.0/0\nallowed_ip=::/0\nerrno=0\n\n",
       1468, 2960, at(1700000000, 123456789)},
      {"a fresh device", "listen_port=0\nerrno=0\n\n", 0, 0, SysTime{}},
      {"no handshake yet", "public_key=" + kPubHex + "\nlast_handshake_time_sec=0\nlast_handshake_time_nsec=0\ntx_bytes=148\nrx_bytes=0\n",
       0, 148, SysTime{}},
      {"handshake lines missing", "tx_bytes=1\nrx_bytes=2\n", 2, 1, SysTime{}},
      {"no seconds, nanoseconds alone count for nothing", "last_handshake_time_sec=0\nlast_handshake_time_nsec=999\n", 0, 0,
       SysTime{}},
      {"summed over peers; the last handshake line wins",
       "public_key=a\nlast_handshake_time_sec=100\nlast_handshake_time_nsec=5\nrx_bytes=10\ntx_bytes=1\n"
       "public_key=b\nlast_handshake_time_sec=200\nlast_handshake_time_nsec=7\nrx_bytes=5\ntx_bytes=2\n",
       15, 3, at(200, 7)},
      {"nanoseconds past a second carry", "last_handshake_time_sec=100\nlast_handshake_time_nsec=2500000000\n", 0, 0,
       at(102, 500000000)},
      {"seconds negative as a signed number", "last_handshake_time_sec=18446744073709551615\n", 0, 0, SysTime{}},
      {"seconds past what the clock holds", "last_handshake_time_sec=9223372036854775807\n", 0, 0, SysTime{}},
      {"junk lines and values",
       "garbage\n=\nrx_bytes\nrx_bytes=abc\nrx_bytes=-5\nrx_bytes= 7\nrx_bytes=\nrx_bytes=1=2\nrx_bytes=99999999999999999999\n"
       "RX_BYTES=4\nunknown=12\nrx_bytes=3\ntx_bytes=0x10\nlast_handshake_time_sec=1e9\n",
       3, 0, SysTime{}},
      {"no final line feed", "rx_bytes=8", 8, 0, SysTime{}},
      {"empty", "", 0, 0, SysTime{}},
  };
  for (auto& c : cases) {
    Stats st = ParseIPC(c.text);
    EXPECT_EQ(st.rxBytes, c.rx) << c.name;
    EXPECT_EQ(st.txBytes, c.tx) << c.name;
    EXPECT_EQ(st.lastHandshake, c.handshake) << c.name;
    // The text carries no latency; SessionStats supplies that figure.
    EXPECT_EQ(st.latencyMs, 0) << c.name;
  }
}

// ---------------------------------------------------------------------------------- test doubles

// Blocks readers until closed.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  // The flag changes under the mutex, so a waiter cannot check it, miss the change and then sleep
  // through the notification. Closing twice is harmless.
  void close() {
    {
      std::lock_guard lk(mu);
      closed = true;
    }
    cv.notify_all();
  }
  // Returns at once when the gate is already closed; the predicate also covers spurious wake-ups.
  void wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return closed; });
  }
  bool isClosed() {
    std::lock_guard lk(mu);
    return closed;
  }
};

class FakeTun final : public wireguard::TunnelDevice {
 public:
  FakeTun(std::string name, int mtu, std::shared_ptr<Gate> gate, Error nameErr)
      : name_(std::move(name)), mtu_(mtu), gate_(std::move(gate)), nameErr_(std::move(nameErr)) {}
  Result<std::string> name() const override {
    // up asks for the name before it creates a Device, so this error tests the path where up must
    // close the interface itself.
    if (nameErr_) return fail(nameErr_);
    return name_;
  }
  int mtu() const override { return mtu_; }
  // Blocks like an idle interface and fails once closed, which lets a reader blocked here return.
  // A read that returned at once with nothing would keep its caller spinning.
  Result<size_t> read(std::span<const std::span<uint8_t>>, std::span<size_t>) override {
    gate_->wait();
    return fail("closed");
  }
  Status write(std::span<const std::span<const uint8_t>>) override { return ok(); }
  void close() override { gate_->close(); }

 private:
  std::string name_;
  int mtu_;
  std::shared_ptr<Gate> gate_;
  Error nameErr_;
};

class FakeBind final : public wireguard::Bind {
 public:
  FakeBind(std::shared_ptr<Gate> gate, Error openErr) : gate_(std::move(gate)), openErr_(std::move(openErr)) {}
  Result<uint16_t> open(uint16_t) override {
    // An error here is how a test makes the device's up fail after its configuration was accepted.
    if (openErr_) return fail(openErr_);
    return uint16_t{41414};
  }
  size_t receivers() const override { return 1; }
  // Waits on the bind's own gate, separate from the interface's, so each is released only by its
  // own close.
  Result<size_t> receive(size_t, std::span<wireguard::Datagram>) override {
    gate_->wait();
    return fail("closed");
  }
  Status send(std::span<const std::span<const uint8_t>>, const wireguard::Endpoint&) override { return ok(); }
  Status setMark(uint32_t) override { return ok(); }
  void close() override { gate_->close(); }

 private:
  std::shared_ptr<Gate> gate_;
  Error openErr_;
};

class FakeNet final : public NetConfig {
 public:
  Result<Restore> apply(const Context&, const std::string& iface, const Config& cfg) override {
    std::lock_guard lk(mu);
    // Recorded before the injected error is returned, so applied counts the attempts, not the
    // successes.
    applied.push_back(iface);
    lastConfig = cfg;
    if (applyErr) return fail(applyErr);
    // Captures a plain this, so the FakeNet must live as long as the restore; Rig and WireGuard
    // both share ownership of it. Taking mu again is no deadlock, because apply's lock ended when
    // it returned.
    return Restore([this]() -> Status {
      std::lock_guard lk(mu);
      // Counted even when it then fails, so a test can tell a failing restore from one that was
      // not called.
      restores++;
      if (restoreErr) return fail(restoreErr);
      return ok();
    });
  }
  std::mutex mu;
  std::vector<std::string> applied;
  Config lastConfig;
  int restores = 0;
  Error applyErr, restoreErr;
};

// A WireGuard over fakes: every tunnel device and socket layer it makes is kept for inspection.
struct Rig {
  std::shared_ptr<FakeNet> net = std::make_shared<FakeNet>();
  // Guards the lists below, which the platform callbacks fill from whichever thread calls up or
  // stats.
  std::mutex mu;
  Error tunErr, nameErr, bindErr;
  std::vector<std::pair<std::string, int>> tunRequests;
  // Shared with the fakes, because the device owns and may destroy those; the gates remain to be
  // asked whether they were closed.
  std::vector<std::shared_ptr<Gate>> tuns, binds;
  std::vector<std::string> probes;
  std::atomic<int64_t> probeResult{42};
  // Starts well away from zero, because SessionStats reads a zero time as "not probed yet" and a
  // probe made at time zero would be repeated at once.
  std::atomic<std::chrono::steady_clock::duration> clock{std::chrono::hours(1000)};
  // Declared last so that it is destroyed first, while the members its callbacks reach through
  // this still exist.
  std::unique_ptr<WireGuard> wg;

  Rig() {
    WireGuardPlatform p;
    p.createTun = [this](std::string_view name, int mtu) -> Result<std::unique_ptr<wireguard::TunnelDevice>> {
      std::lock_guard lk(mu);
      // Noted before the injected failure, so a refused request shows up in the list as well.
      tunRequests.emplace_back(std::string(name), mtu);
      if (tunErr) return fail(tunErr);
      tuns.push_back(std::make_shared<Gate>());
      return std::make_unique<FakeTun>("utun7", mtu, tuns.back(), nameErr);
    };
    p.newBind = [this]() -> std::unique_ptr<wireguard::Bind> {
      std::lock_guard lk(mu);
      binds.push_back(std::make_shared<Gate>());
      return std::make_unique<FakeBind>(binds.back(), bindErr);
    };
    p.logSink = [](std::string_view) {};
    p.probe = [this](const std::string& server) {
      std::lock_guard lk(mu);
      probes.push_back(server);
      return probeResult.load();
    };
    p.now = [this] { return std::chrono::steady_clock::time_point{} + clock.load(); };
    wg = std::make_unique<WireGuard>(net, p);
  }
  // A load followed by a store, not one atomic step: a second thread advancing at the same time
  // could lose a move. Reading the clock from other threads is fine.
  void advance(std::chrono::steady_clock::duration d) { clock = clock.load() + d; }
  size_t probeCount() {
    std::lock_guard lk(mu);
    return probes.size();
  }
  bool allTunsClosed() {
    std::lock_guard lk(mu);
    // Also true when no interface was made, as after a failed createTun, so it says nothing about
    // how many there were.
    for (auto& t : tuns)
      if (!t->isClosed()) return false;
    return true;
  }
};

void expectDown(WireGuard& wg) {
  EXPECT_EQ(wg.name(), "");
  auto st = wg.stats();
  // Leaves only this helper, not the calling test, and keeps the next line from asking a
  // successful result for its error.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "tunnel fermé");
}

// ------------------------------------------------------------------------------------- Up and Down

TEST(WireGuard, UpFailuresLeaveNothingBehind) {
  // Each case breaks one step of up, in the order up takes them. The later the step, the more
  // there is to undo, and after every one the tunnel must look as if it had never been opened.
  const Error boom("boom");
  struct Case {
    std::string name;
    std::function<void(Rig&)> fault;
    std::string wantPrefix;  // "" : the platform's error as it is
    bool netCalled;
  } cases[] = {
      {"tunnel device", [&](Rig& r) { r.tunErr = boom; }, "création de l'interface : ", false},
      {"interface name", [&](Rig& r) { r.nameErr = boom; }, "", false},
      {"configuration refused", [&](Rig&) {}, "configuration WireGuard : ", false},
      {"device up", [&](Rig& r) { r.bindErr = boom; }, "", false},
      {"host configuration", [&](Rig& r) { r.net->applyErr = boom; }, "configuration réseau : ", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    c.fault(rig);
    Config cfg = sampleConfig();
    // An endpoint without a port makes ipcSet refuse the text. The error then comes from the
    // device, so the check for boom below leaves this case out.
    if (c.name == "configuration refused") cfg.endpoint = "nowhere";
    auto s = rig.wg->up(Context::background(), cfg);
    ASSERT_FALSE(s);
    const std::string& text = s.error().text();
    // Without a prefix the cause must come through without either of the headings up adds to other
    // failures.
    if (c.wantPrefix.empty()) {
      EXPECT_EQ(text.find("configuration"), std::string::npos) << text;
      EXPECT_EQ(text.find("création"), std::string::npos) << text;
    } else {
      EXPECT_TRUE(text.starts_with(c.wantPrefix)) << text;
      EXPECT_GT(text.size(), c.wantPrefix.size()) << "the cause's text follows";
    }
    if (c.name != "configuration refused") {
      EXPECT_TRUE(s.error().is(boom)) << text;
    }
    // Only the last case gets as far as apply. Even there no restore runs, because a failed apply
    // returns none and has already undone its own steps.
    EXPECT_EQ(rig.net->applied.size(), c.netCalled ? 1u : 0u);
    EXPECT_EQ(rig.net->restores, 0);
    EXPECT_TRUE(rig.allTunsClosed()) << "the tunnel device outlived a failed Up";
    expectDown(*rig.wg);

    // Down after a failed Up has nothing to do; a fresh Up starts afresh.
    EXPECT_TRUE(rig.wg->down());
    // A default Error means no error, so this clears the injected faults and lets the same
    // WireGuard object open normally.
    rig.tunErr = rig.nameErr = rig.bindErr = rig.net->applyErr = Error();
    ASSERT_TRUE(rig.wg->up(Context::background(), sampleConfig()));
    EXPECT_EQ(rig.wg->name(), "utun7");
    EXPECT_TRUE(rig.wg->down());
  }
}

TEST(WireGuard, UpDownSession) {
  Rig rig;
  expectDown(*rig.wg);
  EXPECT_TRUE(rig.wg->down()) << "never up";
  EXPECT_TRUE(rig.net->applied.empty());

  Config cfg = sampleConfig();
  ASSERT_TRUE(rig.wg->up(Context::background(), cfg));
  EXPECT_EQ(rig.wg->name(), "utun7");
  ASSERT_EQ(rig.tunRequests.size(), 1u);
  // The request names only "utun"; the name the device answers, utun7, is the one name() and the
  // host configuration must use.
  EXPECT_EQ(rig.tunRequests[0], std::make_pair(std::string("utun"), 1380));
  ASSERT_EQ(rig.net->applied.size(), 1u);
  EXPECT_EQ(rig.net->applied[0], "utun7");
  EXPECT_EQ(rig.net->lastConfig.dns, cfg.dns);
  EXPECT_TRUE(rig.net->lastConfig.blockIPv6);
  auto st = rig.wg->stats();
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->rxBytes, 0u);
  EXPECT_EQ(st->lastHandshake, SysTime{});

  // A second Up refuses and leaves the session as it was.
  auto again = rig.wg->up(Context::background(), sampleConfig());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "tunnel déjà ouvert");
  // The refusal comes before createTun and apply, so neither count moves and the first session's
  // interface stays open.
  EXPECT_EQ(rig.tunRequests.size(), 1u);
  EXPECT_EQ(rig.net->applied.size(), 1u);
  EXPECT_FALSE(rig.allTunsClosed());
  EXPECT_EQ(rig.wg->name(), "utun7");
  EXPECT_TRUE(rig.wg->stats());

  ASSERT_TRUE(rig.wg->down());
  EXPECT_EQ(rig.net->restores, 1);
  EXPECT_TRUE(rig.allTunsClosed());
  expectDown(*rig.wg);
  EXPECT_TRUE(rig.wg->down());
  EXPECT_EQ(rig.net->restores, 1) << "a second Down restored again";

  // MTU 0 asks for 1420.
  cfg.mtu = 0;
  ASSERT_TRUE(rig.wg->up(Context::background(), cfg));
  EXPECT_EQ(rig.tunRequests.back().second, 1420);
  EXPECT_TRUE(rig.wg->down());
}

// The private key's text never reaches the allocator unwiped: not while the configuration text is
// built, nor when the figures are read every few seconds.
TEST(WireGuard, PrivateKeyTextIsWipedBeforeItIsFreed) {
  Config cfg = sampleConfig();
  // Six networks make the text long, so a string that was not sized beforehand would have to grow
  // after the key was written and free a block still holding it.
  cfg.allowedIPs = {"0.0.0.0/0", "::/0", "10.0.0.0/8", "192.168.0.0/16", "fd00::/8", "2001:db8::/32"};
  {
    SecretWatch watch(kPrivHex);
    std::string text = UAPI(cfg);
    // The finished text holds the key as well. Wiping it here leaves only what UAPI itself freed
    // to be counted.
    explicit_bzero(text.data(), text.size());
    text = std::string();
    EXPECT_EQ(watch.leaks(), 0) << "building the configuration text";
  }
  Rig rig;
  ASSERT_TRUE(rig.wg->up(Context::background(), cfg));
  {
    SecretWatch watch(kPrivHex);
    // The first read also probes the latency. The clock does not move, so the other two only read
    // the device.
    for (int i = 0; i < 3; i++) ASSERT_TRUE(rig.wg->stats());
    EXPECT_EQ(watch.leaks(), 0) << "reading the figures";
  }
  EXPECT_TRUE(rig.wg->down());
}

// An ended context stops the bring-up and leaves nothing behind; the host configuration gets it too.
TEST(WireGuard, UpHonoursItsContext) {
  Rig rig;
  auto [ctx, cancel] = withCancel(Context::background());
  // Cancelled before up is called, so up stops at its first check and creates no interface.
  cancel();
  auto s = rig.wg->up(ctx, sampleConfig());
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(ErrCanceled));
  EXPECT_TRUE(rig.net->applied.empty());
  EXPECT_TRUE(rig.allTunsClosed());
  expectDown(*rig.wg);
}

TEST(WireGuard, FailingRestoreStillBringsTheTunnelDown) {
  Rig rig;
  const Error boom("restore boom");
  rig.net->restoreErr = boom;
  ASSERT_TRUE(rig.wg->up(Context::background(), sampleConfig()));
  auto s = rig.wg->down();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(boom));
  EXPECT_TRUE(rig.allTunsClosed());
  expectDown(*rig.wg);
  rig.net->restoreErr = Error();
  // This would fail with "tunnel déjà ouvert" had the failed down kept its device. The session is
  // left open on purpose of no further check: the WireGuard destructor closes the device.
  EXPECT_TRUE(rig.wg->up(Context::background(), sampleConfig()));
  EXPECT_EQ(rig.wg->name(), "utun7");
}

// The configuration text is one our device accepts and answers back.
TEST(WireGuard, DeviceTakesTheConfigurationText) {
  auto gate = std::make_shared<Gate>();
  auto dev = wireguard::Device::create(std::make_unique<FakeTun>("utun7", 1420, gate, Error()),
                                       std::make_unique<FakeBind>(std::make_shared<Gate>(), Error()),
                                       wireguard::Logger::errorLevel("tormel ", [](std::string_view) {}));
  Config cfg = sampleConfig();
  cfg.endpoint = "[2001:db8::7]:443";
  cfg.allowedIPs = {"10.0.0.0/8", "fd00::/8"};
  ASSERT_TRUE(dev->ipcSet(UAPI(cfg)));
  auto got = dev->ipcGet();
  ASSERT_TRUE(got);
  for (std::string line : {"private_key=" + kPrivHex, "public_key=" + kPubHex, std::string("endpoint=[2001:db8::7]:443"),
                           std::string("persistent_keepalive_interval=25"), std::string("allowed_ip=10.0.0.0/8"),
                           std::string("allowed_ip=fd00::/8")})
    EXPECT_NE(got->find(line + "\n"), std::string::npos) << line << " missing in:\n" << *got;
  // No handshake has taken place, so the device reports 0 seconds and ParseIPC must leave the time
  // at the epoch.
  EXPECT_EQ(got->find("last_handshake_time_sec=0\n") != std::string::npos, true);
  Stats st = ParseIPC(*got);
  EXPECT_EQ(st.lastHandshake, SysTime{});
  dev->close();
  // The device owns the interface, so closing the device must close this gate too.
  EXPECT_TRUE(gate->isClosed());
}

// ---------------------------------------------------------------------------------- latency gate

TEST(WireGuard, LatencyProbedAtMostEveryTenSeconds) {
  Rig rig;
  ASSERT_TRUE(rig.wg->up(Context::background(), sampleConfig()));
  // A failed read gives -1, which equals none of the figures expected below.
  auto latency = [&] {
    auto st = rig.wg->stats();
    EXPECT_TRUE(st);
    return st ? st->latencyMs : -1;
  };
  EXPECT_EQ(latency(), 42) << "the first Stats after Up measures";
  // The probe gets the bare server address; the port is added in probeLatency, which this fake
  // replaces.
  EXPECT_EQ(rig.probes, std::vector<std::string>{"10.64.0.1"});

  rig.probeResult = 7;
  // The test for age is strictly greater than 10 s, so at exactly 10 s the old 42 stands although
  // a probe would now give 7. One more millisecond makes it due.
  rig.advance(10s);
  EXPECT_EQ(latency(), 42) << "exactly 10 s later the last figure stands";
  EXPECT_EQ(rig.probeCount(), 1u);
  rig.advance(1ms);
  EXPECT_EQ(latency(), 7);
  EXPECT_EQ(rig.probeCount(), 2u);

  // A failed probe reads 0 until the next one, at least 10 s later.
  rig.probeResult = 0;
  rig.advance(11s);
  EXPECT_EQ(latency(), 0);
  rig.probeResult = 9;
  // The failure was stored as 0 along with its time, so 5 s later it still stands and the waiting
  // 9 is not fetched.
  rig.advance(5s);
  EXPECT_EQ(latency(), 0);
  EXPECT_EQ(rig.probeCount(), 3u);

  // A new session measures at once and starts from 0.
  ASSERT_TRUE(rig.wg->down());
  // The clock has not moved since the last read, so the 9 can only come from start having cleared
  // the time of the last probe.
  ASSERT_TRUE(rig.wg->up(Context::background(), sampleConfig()));
  EXPECT_EQ(latency(), 9);
  EXPECT_EQ(rig.probeCount(), 4u);
}

TEST(WireGuard, NoDNSNoProbe) {
  Rig rig;
  Config cfg = sampleConfig();
  cfg.dns.clear();
  ASSERT_TRUE(rig.wg->up(Context::background(), cfg));
  for (int i = 0; i < 3; i++) {
    auto st = rig.wg->stats();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->latencyMs, 0);
    // Moves past the interval after every read, so it is the missing server, not the age of the
    // figure, that prevents a probe.
    rig.advance(11s);
  }
  EXPECT_EQ(rig.probeCount(), 0u);
}

// Stats reads the device outside the lock while another task brings the tunnel down and up.
TEST(WireGuard, StatsRacingDownAndUp) {
  Rig rig;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      auto st = rig.wg->stats();
      if (!st) {
        // A read may find no session, or may have copied the device just before down closed it;
        // the second error comes from the device itself.
        EXPECT_TRUE(st.error().is(net::ErrTunnelClosed) || st.error().is(wireguard::ErrDeviceClosed)) << st.error().text();
      }
      // Makes the next read due for a probe, so the second locking in SessionStats::read also
      // meets sessions that have ended or changed. Only this thread advances the clock.
      rig.advance(11s);
    }
  });
  for (int i = 0; i < 30; i++) {
    ASSERT_TRUE(rig.wg->up(Context::background(), sampleConfig()));
    ASSERT_TRUE(rig.wg->down());
  }
  stop = true;
  // The thread uses rig and stop by reference, so it must end before they go out of scope.
  reader.join();
  EXPECT_TRUE(rig.allTunsClosed());
}

}  // namespace
}  // namespace tormel::tunnel
