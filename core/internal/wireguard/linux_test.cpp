// The Linux TUN device (in a network namespace of its own) and the UDP socket layer (on loopback).
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <set>
#include <thread>

#include "base/eventually.h"
#include "wireguard/bind.h"
#include "wireguard/tun.h"

namespace tormel::wireguard {
namespace {

// Runs body in a child process inside a fresh network namespace; body returns its failure text or "".
std::string inNewNetns(const std::function<std::string()>& body) {
  int pipefd[2];
  if (::pipe(pipefd) < 0) return "pipe";
  pid_t pid = ::fork();
  // The namespace changes in the child only, so the test process keeps its own network. The child
  // leaves through _exit, so it never returns into the test runner or runs the exit handlers it
  // inherited.
  if (pid == 0) {
    ::close(pipefd[0]);
    std::string err = ::unshare(CLONE_NEWNET) == 0 ? body() : "unshare failed";
    (void)!::write(pipefd[1], err.data(), err.size());
    ::_exit(0);
  }
  ::close(pipefd[1]);
  // The pipe is read to its end before the child is waited for, so a text larger than the pipe
  // holds cannot block both processes. The parent's write end has to be closed first, or read
  // would never return 0.
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

TEST(LinuxTun, CreatesUtunWithMtuUpAndRemovesItOnClose) {
  if (::geteuid() != 0 || ::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs root and /dev/net/tun";
  std::string err = inNewNetns([]() -> std::string {
    auto first = createTun("utun", 1380);
    if (!first) return "create: " + first.error().text();
    auto second = createTun("utun", 1420);
    if (!second) return "second create: " + second.error().text();
    std::string a = *(*first)->name(), b = *(*second)->name();
    if (!std::regex_match(a, std::regex("utun[0-9]+")) || a == b) return "names " + a + ", " + b;
    // The socket carries no traffic. It is only a handle for the interface requests, and being
    // made in the child it sees the new namespace's interfaces.
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq req{};
    // The request starts zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name stays
    // terminated.
    std::strncpy(req.ifr_name, a.c_str(), IFNAMSIZ - 1);
    // The MTU and the flags share a union inside ifreq, so the MTU must be checked before the next
    // request overwrites it. The name lies outside that union and serves both requests.
    if (::ioctl(s, SIOCGIFMTU, &req) < 0 || req.ifr_mtu != 1380) return "mtu " + std::to_string(req.ifr_mtu);
    if (::ioctl(s, SIOCGIFFLAGS, &req) < 0 || !(req.ifr_flags & IFF_UP)) return "not up";
    ::close(s);
    if ((*first)->mtu() != 1380) return "reported mtu";
    // A reader blocked on the device wakes when it closes, and the interface goes away.
    BlockedThread blocked;
    std::thread reader([&] {
      uint8_t buf[2048];
      std::span<uint8_t> one(buf);
      size_t size;
      blocked.enter();
      auto r = (*first)->read({&one, 1}, {&size, 1});
      if (r) std::abort();
    });
    // The answer is taken before close() but judged only after join(): returning earlier would
    // destroy a thread that is still joinable, which ends the process.
    const bool wasBlocked = blocked.blocked();
    (*first)->close();
    reader.join();
    if (!wasBlocked) return "the reader never blocked";
    (*first)->close();
    // if_nametoindex gives 0 when no interface has the name. By now close() has run twice, so a
    // repeated close is covered too.
    if (if_nametoindex(a.c_str()) != 0) return "interface still there after close";
    if ((*first)->name()) return "name after close";
    return "";
  });
  EXPECT_EQ(err, "");
}

TEST(UdpBind, BothFamiliesOnOnePortAndCloseWakesReceivers) {
  auto bind = standardBind();
  // Port 0 leaves the choice to the system, and open() returns the port it got, which both address
  // families then share.
  auto port = bind->open(0);
  ASSERT_TRUE(port) << port.error().text();
  EXPECT_NE(*port, 0);
  ASSERT_EQ(bind->receivers(), 2u);
  for (const char* host : {"127.0.0.1", "::1"}) {
    Endpoint self{*IpAddr::parse(host), *port};
    // Two equal sizes and a shorter one make a run with a tail, and a letter for each datagram
    // makes a swap or a mix-up visible in the comparison.
    std::vector<uint8_t> a(1400, 'a'), b(1400, 'b'), c(300, 'c');
    std::vector<std::span<const uint8_t>> out = {a, b, c};
    ASSERT_TRUE(bind->send(out, self));
    // Receiver 0 serves IPv4 and receiver 1 serves IPv6.
    size_t receiver = self.addr.family == 4 ? 0 : 1;
    std::vector<std::vector<uint8_t>> storage(8, std::vector<uint8_t>(2048));
    std::vector<Datagram> in(8);
    for (size_t i = 0; i < in.size(); ++i) in[i].buf = storage[i];
    std::vector<std::vector<uint8_t>> got;
    // One call may return fewer than the three datagrams, so they are gathered until all have
    // come. Each is copied out, because the next call fills the same storage again.
    while (got.size() < 3) {
      auto n = bind->receive(receiver, in);
      ASSERT_TRUE(n);
      for (size_t i = 0; i < *n; ++i) {
        got.emplace_back(in[i].buf.begin(), in[i].buf.begin() + static_cast<long>(in[i].size));
        EXPECT_EQ(in[i].from, self);
      }
    }
    EXPECT_EQ(got, (std::vector<std::vector<uint8_t>>{a, b, c})) << host;
  }
  // A receive with nothing to read must come back with an error once the bind closes, not stay
  // blocked.
  BlockedThread receiver;
  std::thread waiting([&] {
    std::vector<uint8_t> storage(2048);
    std::vector<Datagram> in(1);
    in[0].buf = storage;
    receiver.enter();
    EXPECT_FALSE(bind->receive(0, in));
  });
  EXPECT_TRUE(receiver.blocked());
  bind->close();
  waiting.join();
  // The list is empty, so the failure can only come from the closed bind, not from a datagram.
  EXPECT_FALSE(bind->send({}, Endpoint{*IpAddr::parse("127.0.0.1"), *port}));
  // It opens again, on a port of our choosing.
  auto again = bind->open(*port);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *port);
}

// Runs of equal sizes leave as segmented sends: whatever the runs and the limits per message and per call,
// every datagram arrives whole, once, in order.
TEST(UdpBind, SegmentedSendsKeepEveryDatagramWholeAndInOrder) {
  auto bind = standardBind();
  auto port = bind->open(0);
  ASSERT_TRUE(port) << port.error().text();
  Endpoint self{*IpAddr::parse("127.0.0.1"), *port};
  // Spells out runs as single sizes: {{5, 1400}, {1, 300}} gives 1400 five times and then 300.
  auto sizes = [](std::initializer_list<std::pair<size_t, size_t>> runs) {  // {count, size} ...
    std::vector<size_t> v;
    for (auto [count, size] : runs) v.insert(v.end(), count, size);
    return v;
  };
  // A segmented send cuts at one fixed size and only its last piece may be shorter, hence the
  // cases with tails and growing sizes. Fifty datagrams of 1480 bytes make 74000, more than the
  // 65535 a UDP length can state, so they cannot leave as one message.
  const std::vector<std::pair<const char*, std::vector<size_t>>> cases = {
      {"one", sizes({{1, 1452}})},
      {"past the segments of one message and the datagrams of one call", sizes({{300, 1400}})},
      {"past the bytes of one message", sizes({{50, 1480}})},
      {"shorter tails end runs", sizes({{5, 1400}, {1, 300}, {3, 1400}, {1, 1500}, {3, 20}, {1, 1}})},
      {"growing sizes never join", sizes({{1, 100}, {1, 200}, {1, 300}, {2, 400}})},
  };
  std::vector<std::vector<uint8_t>> storage(64, std::vector<uint8_t>(2048));
  std::vector<Datagram> in(64);
  for (size_t i = 0; i < in.size(); ++i) in[i].buf = storage[i];
  uint8_t tag = 0;
  for (const auto& [name, lengths] : cases) {
    std::vector<std::vector<uint8_t>> sent;
    for (size_t len : lengths) {
      std::vector<uint8_t> d(len);
      // Each datagram counts up from its own tag (0, 1, 2, then 1, 2, 3), so neighbours of equal
      // size still differ and a swap shows. Tags wrap after 256 datagrams.
      for (size_t i = 0; i < len; ++i) d[i] = static_cast<uint8_t>(tag + i);
      ++tag;
      sent.push_back(std::move(d));
    }
    // These are views into sent, so they are made only once it has stopped growing.
    std::vector<std::span<const uint8_t>> out(sent.begin(), sent.end());
    ASSERT_TRUE(bind->send(out, self)) << name;
    std::vector<std::vector<uint8_t>> got;
    while (got.size() < sent.size()) {
      auto n = bind->receive(0, in);
      ASSERT_TRUE(n) << name;
      for (size_t i = 0; i < *n; ++i) got.emplace_back(in[i].buf.begin(), in[i].buf.begin() + static_cast<long>(in[i].size));
    }
    EXPECT_EQ(got, sent) << name;
  }
}

// Datagrams the kernel coalesced on the way in are cut back into the ones sent: in order, however few slots the
// caller has (the rest wait for the next call), and whether a datagram lies in its slot, in the spill area behind
// it or across both. Those bigger than a slot are dropped, as they always were. The caller keeps its slots.
TEST(UdpBind, CoalescedReceivesComeBackAsTheDatagramsSent) {
  struct Case {
    const char* name;
    size_t slots, slotSize;
    std::vector<std::vector<size_t>> sends;  // the sizes of each send() call
  };
  // Fifty datagrams into 4 slots take at least 13 receive calls. With 1000-byte datagrams laid end
  // to end, the second covers bytes 1000 to 1999 and so crosses the end of a 1628-byte slot. In
  // the last case only the 500 and the 600 fit, so just those two are expected.
  const std::vector<Case> cases = {
      {"many slots", 64, 1628, {std::vector<size_t>(40, 1400), {1400}, {1000}}},
      {"fewer slots than one coalesced datagram holds", 4, 1628, {std::vector<size_t>(50, 1400)}},
      {"plain, coalesced, plain", 8, 1628, {{300}, std::vector<size_t>(20, 1000), {77}}},
      {"datagrams across the end of a slot", 16, 1628, {std::vector<size_t>(30, 1000)}},
      {"too big for a slot", 8, 1628, {{3000}, {500}, std::vector<size_t>(5, 2000), {600}}},
  };
  for (const auto& c : cases) {
    // A new bind for each case keeps datagrams left over from one case out of the next.
    auto bind = standardBind();
    auto port = bind->open(0);
    ASSERT_TRUE(port) << port.error().text();
    Endpoint self{*IpAddr::parse("127.0.0.1"), *port};
    std::vector<std::vector<uint8_t>> want;
    uint8_t tag = 0;
    for (const auto& sizes : c.sends) {
      std::vector<std::vector<uint8_t>> sent;
      for (size_t len : sizes) {
        std::vector<uint8_t> d(len);
        for (size_t i = 0; i < len; ++i) d[i] = static_cast<uint8_t>(tag + i * 7);
        ++tag;
        // Datagrams larger than a slot are sent but not expected. Should one be delivered, whole
        // or cut, the final comparison fails.
        if (len <= c.slotSize) want.push_back(d);
        sent.push_back(std::move(d));
      }
      std::vector<std::span<const uint8_t>> out(sent.begin(), sent.end());
      ASSERT_TRUE(bind->send(out, self)) << c.name;
    }
    std::vector<std::vector<uint8_t>> storage(c.slots, std::vector<uint8_t>(c.slotSize));
    std::vector<Datagram> in(c.slots);
    // The buffers are compared as a set of addresses, so receive may hand them back in another
    // order, but may not replace one with memory of its own or return one twice.
    std::set<const uint8_t*> slots;
    for (size_t i = 0; i < in.size(); ++i) {
      in[i].buf = storage[i];
      slots.insert(storage[i].data());
    }
    std::vector<std::vector<uint8_t>> got;
    while (got.size() < want.size()) {
      auto n = bind->receive(0, in);
      ASSERT_TRUE(n) << c.name;
      for (size_t i = 0; i < *n; ++i) {
        got.emplace_back(in[i].buf.begin(), in[i].buf.begin() + static_cast<long>(in[i].size));
        EXPECT_EQ(in[i].from, self) << c.name;
      }
      std::set<const uint8_t*> now;
      for (auto& d : in) {
        // The length counts as well: a slot left shortened to its last datagram would be too small
        // for the next call.
        EXPECT_EQ(d.buf.size(), c.slotSize) << c.name;
        now.insert(d.buf.data());
      }
      ASSERT_EQ(now, slots) << c.name << ": the caller's slots changed";
    }
    EXPECT_EQ(got, want) << c.name;
  }
}

}  // namespace
}  // namespace tormel::wireguard
