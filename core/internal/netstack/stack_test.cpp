// The stack against the kernel's TCP (testpeer.h): data both ways, half close, the failures a dial
// and a connection meet, and the end of the tunnel under connections that are in use.
#include <linux/tcp.h>
#include <poll.h>

#include <gtest/gtest.h>

#include "base/eventually.h"
#include "netstack/lwip.h"
#include "netstack/testpeer.h"
#include "wireguard/device.h"

namespace tormel::netstack {
namespace {

std::string pattern(size_t n, uint8_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Reads from a kernel socket until end of stream.
std::string drain(int fd) {
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

TEST(Stack, BulkBothWaysWithHalfClose) {
  REQUIRE_KERNEL_PEER();
  KernelLink link;
  const std::string up = pattern(3 << 20, 1), down = pattern(2 << 20, 2);
  // The server reads our whole upload (our half close ends it), then answers and closes.
  std::atomic<bool> sawUpload{false};
  auto serve = [&](int fd) {
    if (drain(fd) == up) sawUpload = true;
    sendAll(fd, down);
  };
  KernelServer v4("10.77.0.1", 7001, serve), v6("fd77::1", 7001, serve);
  for (const char* addr : {"10.77.0.1:7001", "[fd77::1]:7001"}) {
    SCOPED_TRACE(addr);
    sawUpload = false;
    auto c = dialWait(*link.net, addr);
    ASSERT_TRUE(c) << c.error().text();
    ASSERT_TRUE(writeAll(**c, up));
    (*c)->shutdownWrite();
    auto got = readAll(**c);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_TRUE(sawUpload) << "the server did not get the upload, ended by our half close";
    EXPECT_EQ(got->size(), down.size());
    EXPECT_TRUE(*got == down) << "the download came corrupted";
    // After the end of stream, reads stay at the end and writes are refused.
    Outcome<Result<size_t>> r, w;
    std::byte b[8];
    (*c)->asyncRead(b, r.cb());
    auto rr = r.wait();
    ASSERT_TRUE(rr && *rr);
    EXPECT_EQ(**rr, 0u);
    (*c)->asyncWrite(b, w.cb());
    auto wr = w.wait();
    ASSERT_TRUE(wr && !*wr);
    (*c)->close();
  }
}

// The kernel's view of its connection to us: how much we acknowledged and the window we announce.
struct SenderView {
  uint64_t acked = 0;
  uint32_t window = 0;
  uint8_t scale = 0;
};
SenderView senderView(int fd) {
  tcp_info ti{};
  socklen_t len = sizeof ti;
  ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len);
  return {ti.tcpi_bytes_acked, ti.tcpi_snd_wnd, static_cast<uint8_t>(ti.tcpi_snd_wscale)};
}

// Dials the server, reads nothing and waits until the server has filled our window: once the window
// we announce is closed and every byte sent is acknowledged. What it saw then.
SenderView fillWindow(Net& net, const std::string& address, std::atomic<int>& serverFd, net::AsyncConnPtr& conn) {
  serverFd = -1;
  auto c = dialWait(net, address);
  if (!c) {
    ADD_FAILURE() << c.error().text();
    return {};
  }
  conn = *c;
  SenderView v;
  const bool filled = eventually([&] {
    if (int fd = serverFd; fd >= 0) v = senderView(fd);
    return v.acked > 0 && v.window == 0;
  }, 20s);
  if (!filled) ADD_FAILURE() << "our window never filled: " << v.acked << " bytes taken";
  return v;
}

TEST(Stack, ReceiveWindowIsWideAndBoundedByTheReader) {
  REQUIRE_KERNEL_PEER();
  KernelLink link;
  const std::string down = pattern(6 << 20, 3);
  std::atomic<int> serverFd{-1};
  KernelServer server("10.77.0.1", 7008, [&](int fd) {
    serverFd = fd;
    sendAll(fd, down);
  });
  net::AsyncConnPtr c;
  SenderView v = fillWindow(*link.net, "10.77.0.1:7008", serverFd, c);
  ASSERT_TRUE(c);
  EXPECT_GT(v.scale, 1) << "the window scale lwIP announces by itself";
  EXPECT_GT(v.acked, 1u << 20) << "a window no wider than lwIP's own";
  EXPECT_LT(v.acked, down.size()) << "the window does not hold back a sender whose data is not read";
  auto got = readAll(*c);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(*got == down) << "the download came corrupted";
  c->close();

  // With a hundred connections open, a new one gets a narrower window: what all may be sent ahead of
  // their readers stays bounded.
  std::promise<void> release;
  auto released = release.get_future().share();
  KernelServer quiet("10.77.0.1", 7010, [&](int) { released.wait_for(20s); });
  std::vector<net::AsyncConnPtr> open;
  for (int i = 0; i < 100; i++) {
    auto q = dialWait(*link.net, "10.77.0.1:7010");
    ASSERT_TRUE(q) << q.error().text();
    open.push_back(*q);
  }
  SenderView narrow = fillWindow(*link.net, "10.77.0.1:7008", serverFd, c);
  ASSERT_TRUE(c);
  EXPECT_LT(narrow.acked, v.acked / 2) << "the window did not narrow with many connections open";
  EXPECT_GE(narrow.acked, 0xffffu) << "narrower than a window without scaling";
  release.set_value();
  for (auto& q : open) q->close();
  c->close();
}

TEST(Stack, DialFailures) {
  REQUIRE_KERNEL_PEER();
  KernelLink link({ip("10.77.0.2")});
  struct Case {
    std::string name, network, address;
    std::chrono::milliseconds timeout;  // 0: none
    bool cancel;
    std::string wantText;  // a part of the error's text
    Error wantCause;
  } cases[] = {
      {"closed port", "tcp", "10.77.0.1:7999", 0ms, false, "dial tcp 10.77.0.1:7999 : connexion refusée", {}},
      // Nobody answers 10.77.0.99: only the context ends the attempt.
      {"deadline", "tcp", "10.77.0.99:80", 300ms, false, "dial tcp 10.77.0.99:80 : context deadline exceeded",
       ErrDeadlineExceeded},
      {"cancelled", "tcp", "10.77.0.99:80", 0ms, true, "context canceled", ErrCanceled},
      {"unknown network", "udp", "10.77.0.1:53", 0ms, false, "dial udp 10.77.0.1:53 : réseau inconnu", {}},
      {"no port", "tcp", "10.77.0.1", 0ms, false, "dial tcp 10.77.0.1 : ", {}},
      {"port out of range", "tcp", "10.77.0.1:70000", 0ms, false, "port invalide \"70000\"", {}},
      {"named port", "tcp", "10.77.0.1:http", 0ms, false, "port invalide \"http\"", {}},
      {"port zero", "tcp", "10.77.0.1:0", 0ms, false, "port invalide \"0\"", {}},
      {"no IPv6 in this tunnel", "tcp", "[fd77::1]:80", 0ms, false, "pas d'adresse de cette famille", {}},
      {"IPv6 asked of an IPv4 literal", "tcp6", "10.77.0.1:80", 0ms, false, "pas d'adresse de cette famille", {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = c.timeout.count() ? withTimeout(Context::background(), c.timeout) : withCancel(Context::background());
    auto start = std::chrono::steady_clock::now();
    Outcome<Result<net::AsyncConnPtr>> o;
    link.net->asyncDial(ctx, c.network, c.address, o.cb());
    if (c.cancel) cancel();
    auto done = o.wait(20s);
    cancel();
    ASSERT_TRUE(done.has_value()) << "the dial never completed";
    auto& r = *done;
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find(c.wantText), std::string::npos) << r.error().text();
    if (c.wantCause) {
      EXPECT_TRUE(r.error().is(c.wantCause)) << r.error().text();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the dial outlived its context";
  }
}

// lwIP draws where its own local ports start at its start-up. Here its counter is put on the range's
// last port, the one draw in 16384 after which its first bind failed and later ones came from port 1 up.
TEST(Stack, DialsFromDynamicPortsWhateverLwipDrew) {
  REQUIRE_KERNEL_PEER();
  KernelLink link({ip("10.77.0.2")});
  {
    CoreLock lk;
    unsigned seed = 1;
    for (;; seed++) {
      std::srand(seed);
      if ((std::rand() & 0x3fff) == 0x3fff) break;
    }
    std::srand(seed);
    tcp_init();  // sets nothing but lwIP's port counter, from rand()
  }
  std::mutex mu;
  std::vector<uint16_t> ports;
  KernelServer server("10.77.0.1", 7011, [&](int fd) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
      std::lock_guard lk(mu);
      ports.push_back(ntohs(peer.sin_port));
    }
    (void)!::write(fd, "hi", 2);
  });
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    auto c = dialWait(*link.net, "10.77.0.1:7011");
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(readAll(**c).value_or("error"), "hi");  // the server has seen it
  }
  std::lock_guard lk(mu);
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_NE(ports[0], ports[1]);
  for (auto p : ports) EXPECT_GE(p, 0xc000) << "a local port outside the dynamic range";
}

TEST(Stack, PeerEndings) {
  REQUIRE_KERNEL_PEER();
  KernelLink link;
  // 7002: a greeting, then an orderly close. 7003: a reset (linger 0) while we wait to read.
  KernelServer orderly("10.77.0.1", 7002, [](int fd) { sendAll(fd, "hello"); });
  KernelServer reset("10.77.0.1", 7003, [](int fd) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 200);
  });

  auto a = dialWait(*link.net, "10.77.0.1:7002");
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(readAll(**a).value_or("error"), "hello");

  auto b = dialWait(*link.net, "10.77.0.1:7003");
  ASSERT_TRUE(b) << b.error().text();
  auto got = readAll(**b);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "connexion réinitialisée par le pair");
  Outcome<Result<size_t>> w;
  std::byte x[1]{};
  (*b)->asyncWrite(x, w.cb());
  EXPECT_FALSE(w.wait().value());
}

TEST(Stack, OurCloseIsOrderlyUnlessDataWasLeftUnread) {
  REQUIRE_KERNEL_PEER();
  KernelLink link;
  // What the server saw after our close: the request and an end of stream, or a reset.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  KernelServer server("10.77.0.1", 7007, [&](int fd) {
    sendAll(fd, "0123456789");
    std::string got;
    char buf[64];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
    std::lock_guard lk(mu);
    seen.push_back(got + (n == 0 ? " eof" : errno == ECONNRESET ? " reset" : " error"));
    cv.notify_all();
  });
  for (bool readAllFirst : {true, false}) {
    SCOPED_TRACE(readAllFirst ? "everything read" : "data left unread");
    auto c = dialWait(*link.net, "10.77.0.1:7007");
    ASSERT_TRUE(c) << c.error().text();
    ASSERT_TRUE(writeAll(**c, "request"));
    // Read the greeting whole, or only its first byte.
    std::byte buf[10];
    size_t want = readAllFirst ? 10 : 1, got = 0;
    while (got < want) {
      Outcome<Result<size_t>> r;
      (*c)->asyncRead(std::span(buf + got, want - got), r.cb());
      auto n = r.wait();
      ASSERT_TRUE(n && *n && **n > 0);
      got += **n;
    }
    (*c)->close();
    // The server's view of this connection, before the next one starts.
    std::unique_lock lk(mu);
    size_t before = readAllFirst ? 0 : 1;
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return seen.size() > before; })) << "the server never saw the end";
    if (readAllFirst) {
      EXPECT_EQ(seen.back(), "request eof");
    } else {
      // A reset may overtake the request in the server's queue; only how it ended matters.
      EXPECT_TRUE(seen.back().ends_with(" reset")) << seen.back();
    }
  }
}

TEST(Stack, ReadNowTakesWhatHasArrivedWithoutWaiting) {
  REQUIRE_KERNEL_PEER();
  KernelLink link;
  std::promise<void> go;
  auto going = go.get_future().share();
  KernelServer server("10.77.0.1", 7009, [&](int fd) {
    going.wait_for(10s);
    sendAll(fd, "hello world");
  });
  auto c = dialWait(*link.net, "10.77.0.1:7009");
  ASSERT_TRUE(c) << c.error().text();
  std::byte buf[32];
  EXPECT_FALSE((*c)->readNow(buf).has_value()) << "nothing has arrived: the read would wait";

  // The outstanding read is the one that gets the data; readNow refuses meanwhile.
  Outcome<Result<size_t>> first;
  (*c)->asyncRead(std::span(buf, 1), first.cb());
  auto busy = (*c)->readNow(buf);
  ASSERT_TRUE(busy.has_value());
  EXPECT_FALSE(*busy);
  go.set_value();
  auto one = first.wait();
  ASSERT_TRUE(one && *one && **one == 1);

  // The rest came in the same segment and is there at once; then the server's close.
  std::string rest;
  for (;;) {
    auto n = (*c)->readNow(buf);
    if (!n) {
      Outcome<Result<size_t>> more;
      (*c)->asyncRead(buf, more.cb());
      n = more.wait();
      ASSERT_TRUE(n.has_value()) << "a read never completed";
    }
    ASSERT_TRUE(*n) << n->error().text();
    if (**n == 0) break;
    rest.append(reinterpret_cast<const char*>(buf), **n);
  }
  EXPECT_EQ(rest, "ello world");
  auto atEnd = (*c)->readNow(buf);
  ASSERT_TRUE(atEnd && *atEnd);
  EXPECT_EQ(**atEnd, 0u) << "the end of stream stays";
  (*c)->close();
  auto closed = (*c)->readNow(buf);
  ASSERT_TRUE(closed.has_value());
  EXPECT_FALSE(*closed);
}

// An idle connection is quiet until anything comes from the peer (a byte, its end, a reset) or it is
// closed here; the look takes nothing that a read would get.
TEST(Stack, QuietUntilAnythingArrives) {
  REQUIRE_KERNEL_PEER();
  KernelLink link;
  struct Case {
    std::string name;
    std::function<void(int fd)> peer;  // once the test lets it; none: the peer does nothing
    bool peerCloses;                   // then, rather than hold the connection until the case ends
    std::string read;                  // what a read gets then: bytes, "" at the end, "<error>"
  } cases[] = {
      {"a byte", [](int fd) { sendAll(fd, "x"); }, false, "x"},
      {"the peer's end", [](int fd) { ::shutdown(fd, SHUT_WR); }, false, ""},
      {"a reset",
       [](int fd) {
         linger l{1, 0};
         ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
       },
       true, "<error>"},
      {"closed here", nullptr, false, "<error>"},
  };
  uint16_t port = 7020;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<void> go, release;
    auto going = go.get_future().share(), released = release.get_future().share();
    KernelServer server("10.77.0.1", port++, [&](int fd) {
      going.wait_for(10s);
      if (c.peer) c.peer(fd);
      if (!c.peerCloses) released.wait_for(10s);
    });
    auto conn = dialWait(*link.net, "10.77.0.1:" + std::to_string(port - 1));
    ASSERT_TRUE(conn) << conn.error().text();
    EXPECT_TRUE((*conn)->quiet()) << "idle";
    go.set_value();
    if (!c.peer) (*conn)->close();
    EXPECT_TRUE(eventually([&] { return !(*conn)->quiet(); }));
    std::byte buf[8];
    Outcome<Result<size_t>> r;
    (*conn)->asyncRead(buf, r.cb());
    auto n = r.wait();
    ASSERT_TRUE(n.has_value()) << "a read never completed";
    EXPECT_EQ(*n ? std::string(reinterpret_cast<const char*>(buf), **n) : "<error>", c.read);
    (*conn)->close();
    release.set_value();
  }
}

TEST(Stack, CallbacksRunLaterAndOnceEvenWhenTheConnectionIsDropped) {
  REQUIRE_KERNEL_PEER();
  KernelLink link;
  std::promise<void> release;
  auto released = release.get_future().share();
  KernelServer server("10.77.0.1", 7004, [&](int fd) {
    sendAll(fd, "ready");
    released.wait_for(10s);
  });
  auto c = dialWait(*link.net, "10.77.0.1:7004");
  ASSERT_TRUE(c) << c.error().text();
  // Wait until the greeting is in, so the next read can complete at once.
  std::byte buf[16];
  Outcome<Result<size_t>> first;
  (*c)->asyncRead(std::span(buf, 1), first.cb());
  auto one = first.wait();
  ASSERT_TRUE(one && *one && **one == 1);

  const auto caller = std::this_thread::get_id();
  std::atomic<int> runs{0};
  std::atomic<bool> ranInside{false};
  (*c)->asyncRead(buf, [&](Result<size_t>) {
    if (std::this_thread::get_id() == caller) ranInside = true;
    runs++;
  });

  // A read left outstanding when the last reference goes ends with an error, once.
  Outcome<Result<size_t>> orphan;
  auto cb = orphan.cb();
  auto pendingRead = [&] {
    net::AsyncConnPtr conn = std::move(*c);
    conn->asyncRead(buf, [cb, &runs](Result<size_t> r) {
      runs++;
      cb(std::move(r));
    });
  };
  pendingRead();
  auto r = orphan.wait();
  ASSERT_TRUE(r.has_value()) << "a read outstanding on a dropped connection never ended";
  EXPECT_FALSE(*r);
  EXPECT_FALSE(ranInside) << "a callback ran inside the call that started it";
  // Callbacks run in order on one thread: once this one ran, a second run of either would have too.
  Outcome<bool> barrier;
  post([cb = barrier.cb()] { cb(true); });
  ASSERT_TRUE(barrier.wait().has_value());
  EXPECT_EQ(runs, 2);
  release.set_value();
}

TEST(Stack, TunnelDownEndsEverything) {
  REQUIRE_KERNEL_PEER();
  KernelLink link;
  std::promise<void> release;
  auto released = release.get_future().share();
  // Accepts and neither reads nor writes until the test ends.
  KernelServer mute("10.77.0.1", 7005, [&](int) { released.wait_for(20s); });

  auto reader = dialWait(*link.net, "10.77.0.1:7005");
  auto writer = dialWait(*link.net, "10.77.0.1:7005");
  ASSERT_TRUE(reader && writer);
  std::byte buf[64];
  Outcome<Result<size_t>> read, write;
  (*reader)->asyncRead(buf, read.cb());
  // More than the peer's window and our send buffer take: the write stays outstanding.
  const std::string big = pattern(16 << 20, 3);
  (*writer)->asyncWrite(std::as_bytes(std::span(big.data(), big.size())), write.cb());
  Outcome<Result<net::AsyncConnPtr>> dialing;
  link.net->asyncDial(Context::background(), "tcp", "10.77.0.99:80", dialing.cb());
  ASSERT_FALSE(read.ready() || write.ready() || dialing.ready());

  link.device->close();
  for (auto* o : {&read, &write}) {
    auto r = o->wait(5s);
    ASSERT_TRUE(r.has_value()) << "an operation hangs after the tunnel went down";
    ASSERT_FALSE(*r);
    EXPECT_TRUE(r->error().is(net::ErrTunnelClosed)) << r->error().text();
  }
  auto d = dialing.wait(5s);
  ASSERT_TRUE(d.has_value()) << "a dial hangs after the tunnel went down";
  ASSERT_FALSE(*d);
  EXPECT_TRUE(d->error().is(net::ErrTunnelClosed)) << d->error().text();

  auto later = dialWait(*link.net, "10.77.0.1:7005");
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().is(net::ErrTunnelClosed)) << later.error().text();
  link.device->close();  // again: nothing happens
  std::vector<uint8_t> pkt(2048);
  std::span<uint8_t> one(pkt);
  size_t size;
  EXPECT_FALSE(link.device->read({&one, 1}, {&size, 1}));
  release.set_value();
}

TEST(Stack, BlockingDialerAndConn) {
  REQUIRE_KERNEL_PEER();
  KernelLink link;
  KernelServer echo("10.77.0.1", 7006, [](int fd) {
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) sendAll(fd, std::string_view(buf, static_cast<size_t>(n)));
  });
  auto c = link.net->dialContext(Context::background(), "tcp", "10.77.0.1:7006");
  ASSERT_TRUE(c) << c.error().text();
  std::string msg = "ping";
  auto wrote = (*c)->write(std::as_bytes(std::span(msg.data(), msg.size())));
  ASSERT_TRUE(wrote && *wrote == 4);
  std::byte buf[16];
  auto n = (*c)->read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "ping");
  // Close from another thread wakes a blocked read.
  BlockedThread reader;
  std::thread closer([&] {
    EXPECT_TRUE(reader.blocked());
    (void)(*c)->close();
  });
  reader.enter();
  EXPECT_FALSE((*c)->read(buf));
  closer.join();
}

TEST(Stack, CreateRefusesBadSettings) {
  struct Case {
    std::string name;
    std::vector<net::IPAddr> local, dns;
    int mtu;
  } cases[] = {
      {"no local address", {}, {}, 1420},
      {"MTU too small for IPv6", {ip("fd00::2")}, {}, 1200},
      {"MTU too large", {ip("10.0.0.2")}, {}, 70000},
      {"unset address", {net::IPAddr()}, {}, 1420},
  };
  for (auto& c : cases) {
    auto r = create(c.local, c.dns, c.mtu);
    EXPECT_FALSE(r) << c.name;
  }
  auto ok = create({ip("10.0.0.2")}, {}, 1200);
  ASSERT_TRUE(ok) << ok.error().text();
  ok->device->close();
}

}  // namespace
}  // namespace tormel::netstack
