// The host connections: event-driven and blocking.
#include "net/dial.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "base/eventually.h"
#include "base/fd.h"
#include "net/echo_server.h"
#include "net/loops.h"

namespace tormel::net {
namespace {

using namespace std::chrono_literals;

// One completion of the event-driven contract: waited for with a bound, and remembered whether it
// ran on the thread that started the operation (it never may).
template <class T>
struct Completion {
  std::promise<T> promise;
  std::future<T> future = promise.get_future();
  std::thread::id starter = std::this_thread::get_id();
  std::atomic<bool> onStarter{false};

  auto fn() {
    return [this](T r) {
      if (std::this_thread::get_id() == starter) onStarter = true;
      promise.set_value(std::move(r));
    };
  }
  T get() {
    if (future.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "no completion";
      std::abort();
    }
    EXPECT_FALSE(onStarter) << "completed on the starting thread";
    return future.get();
  }
};

std::string text(std::span<const std::byte> b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

Result<AsyncConnPtr> dial(AsyncDialer& d, const std::string& address, const Context& ctx = Context::background(),
                          const std::string& network = "tcp") {
  Completion<Result<AsyncConnPtr>> c;
  d.asyncDial(ctx, network, address, c.fn());
  return c.get();
}

Result<size_t> read(AsyncConn& conn, std::span<std::byte> buf) {
  Completion<Result<size_t>> c;
  conn.asyncRead(buf, c.fn());
  return c.get();
}

Result<size_t> write(AsyncConn& conn, std::string_view s) {
  Completion<Result<size_t>> c;
  conn.asyncWrite(std::as_bytes(std::span(s)), c.fn());
  return c.get();
}

// What an event-driven dialer of host connections hands out, on loops of its own.
struct Direct final : AsyncDialer {
  void asyncDial(const Context& ctx, const std::string& network, const std::string& address,
                 AsyncDialDone done) override {
    asyncDialDirect(loops, ctx, network, address, std::move(done));
  }
  Loops loops{2};
};

TEST(AsyncDial, EchoHalfCloseAndClose) {
  EchoServer echo;
  ASSERT_NE(echo.port, 0);
  echo.serveOne();
  Direct p;
  auto c = dial(p, "127.0.0.1:" + std::to_string(echo.port));
  ASSERT_TRUE(c) << c.error().text();
  auto conn = *c;

  ASSERT_EQ(write(*conn, "hello").value_or(0), 5u);
  std::array<std::byte, 16> buf;
  std::string got;
  while (got.size() < 5) {
    auto n = read(*conn, buf);
    ASSERT_TRUE(n && *n > 0);
    got += text(std::span(buf).first(*n));
  }
  EXPECT_EQ(got, "hello");

  // Our half close reaches the peer, which closes in turn: the read side sees the end.
  conn->shutdownWrite();
  auto end = read(*conn, buf);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);

  conn->close();
  conn->close();
  EXPECT_FALSE(read(*conn, buf));
  EXPECT_FALSE(write(*conn, "late"));
}

TEST(AsyncDial, CloseEndsPendingReadsAndOperationsOutliveTheCaller) {
  EchoServer listener;  // accepted by hand below
  ASSERT_NE(listener.port, 0);
  Direct p;
  std::string addr = "127.0.0.1:" + std::to_string(listener.port);

  auto first = dial(p, addr);
  ASSERT_TRUE(first);
  int peer1 = ::accept(listener.fd, nullptr, nullptr);
  std::array<std::byte, 8> buf;
  Completion<Result<size_t>> pending;
  (*first)->asyncRead(buf, pending.fn());
  (*first)->close();  // from another thread than the loop's
  EXPECT_EQ(pending.get().error().text(), "lecture : connexion fermée");

  // A read still runs to its end after the caller let go of the connection.
  auto second = dial(p, addr);
  ASSERT_TRUE(second);
  int peer2 = ::accept(listener.fd, nullptr, nullptr);
  Completion<Result<size_t>> orphan;
  (*second)->asyncRead(buf, orphan.fn());
  second->reset();
  sendNoSignal(peer2, "x", 1);
  auto r = orphan.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 1u);
  ::close(peer1);
  ::close(peer2);
}

// What a read of up to 8 bytes gets: the bytes, "" at the end of the stream, "<error>".
std::string readOnce(AsyncConn& conn) {
  std::array<std::byte, 8> buf;
  auto n = read(conn, buf);
  return n ? text(std::span(buf).first(*n)) : "<error>";
}

// An idle connection is quiet until anything comes from the peer (a byte, its end, a reset) or it is
// closed here; the look takes nothing that a read would get.
TEST(AsyncDial, QuietUntilAnythingArrives) {
  EchoServer listener;  // accepted by hand below
  ASSERT_NE(listener.port, 0);
  Direct p;
  struct Case {
    std::string name;
    std::function<void(Fd& peer, AsyncConn& conn)> act;
    std::string read;
  } cases[] = {
      {"a byte", [](Fd& peer, AsyncConn&) { sendNoSignal(peer.get(), "x", 1); }, "x"},
      {"the peer's end", [](Fd& peer, AsyncConn&) { ::shutdown(peer.get(), SHUT_WR); }, ""},
      {"a reset",
       [](Fd& peer, AsyncConn&) {
         linger l{1, 0};
         ::setsockopt(peer.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
         peer.reset();
       },
       "<error>"},
      {"closed here", [](Fd&, AsyncConn& conn) { conn.close(); }, "<error>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = dial(p, "127.0.0.1:" + std::to_string(listener.port));
    ASSERT_TRUE(conn) << conn.error().text();
    Fd peer(::accept(listener.fd, nullptr, nullptr));
    EXPECT_TRUE((*conn)->quiet()) << "idle";
    c.act(peer, **conn);
    EXPECT_TRUE(eventually([&] { return !(*conn)->quiet(); }));
    EXPECT_EQ(readOnce(**conn), c.read);
    (*conn)->close();
  }
}

// The loops take turns, each on a thread of its own, and a connection dialled from one stays on it:
// its callbacks run on the thread that dialled.
TEST(Loops, TakeTurnsAndKeepWhatIsDialledFromThem) {
  Loops machine;
  EXPECT_GE(machine.size(), 2u);
  EXPECT_LE(machine.size(), 8u);

  Loops loops(3);
  std::set<std::thread::id> threads;
  for (int i = 0; i < 6; i++) {
    std::promise<std::pair<std::thread::id, bool>> on;
    boost::asio::post(loops.next(), [&] { on.set_value({std::this_thread::get_id(), Loops::onLoop()}); });
    auto [thread, onLoop] = on.get_future().get();
    threads.insert(thread);
    EXPECT_TRUE(onLoop);
  }
  EXPECT_EQ(threads.size(), 3u);
  EXPECT_FALSE(Loops::onLoop());

  EchoServer echo;
  ASSERT_NE(echo.port, 0);
  echo.serveOne();
  std::string addr = "127.0.0.1:" + std::to_string(echo.port);
  struct Seen {
    std::thread::id dialler, dialled, wrote;
    Result<size_t> write = size_t{0};
    AsyncConnPtr conn;
  } seen;
  std::promise<void> done;
  boost::asio::post(loops.next(), [&] {
    seen.dialler = std::this_thread::get_id();
    asyncDialDirect(loops, Context::background(), "tcp", addr, [&](Result<AsyncConnPtr> c) {
      seen.dialled = std::this_thread::get_id();
      if (!c) return done.set_value();
      seen.conn = *c;
      seen.conn->asyncWrite(std::as_bytes(std::span("x", 1)), [&](Result<size_t> w) {
        seen.wrote = std::this_thread::get_id();
        seen.write = w;
        done.set_value();
      });
    });
  });
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(seen.conn) << "the dial failed";
  ASSERT_TRUE(seen.write) << seen.write.error().text();
  EXPECT_EQ(seen.dialled, seen.dialler);
  EXPECT_EQ(seen.wrote, seen.dialler);
  seen.conn->close();
}

// A group dropped while its loops still hold work ends cleanly: a read waits on the first loop, and a
// timer on each loop holds the connection, so dropping the timer on the second loop closes a socket
// of the first.
TEST(Loops, DroppedWithWorkQueuedOnThem) {
  EchoServer listener;
  ASSERT_NE(listener.port, 0);
  std::array<std::byte, 8> buf;
  auto loops = std::make_unique<Loops>(2);
  {
    Completion<Result<AsyncConnPtr>> dialled;
    asyncDialDirect(*loops, Context::background(), "tcp", "127.0.0.1:" + std::to_string(listener.port), dialled.fn());
    auto conn = dialled.get();
    ASSERT_TRUE(conn) << conn.error().text();
    (*conn)->asyncRead(buf, [](Result<size_t>) {});
    for (size_t i = 0; i < loops->size(); i++) {
      auto timer = std::make_shared<boost::asio::steady_timer>(loops->next(), 1h);
      timer->async_wait([timer, c = *conn](const boost::system::error_code&) {});
    }
  }
  loops.reset();
}

// Its last holder may let a group go on one of its loops, which cannot join its own thread: another
// thread ends the group.
TEST(Loops, LetGoOnOneOfThem) {
  auto loops = std::make_shared<Loops>(2);
  std::promise<void> done;
  auto& loop = loops->next();
  boost::asio::post(loop, [&done, held = std::move(loops)]() mutable {
    held.reset();
    done.set_value();
  });
  EXPECT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
}

TEST(AsyncDial, Failures) {
  int port;
  {
    EchoServer gone;
    port = gone.port;
  }
  std::string refused = "127.0.0.1:" + std::to_string(port);
  auto [canceled, cancel] = withCancel(Context::background());
  cancel();
  Direct p;
  struct Case {
    std::string network, address;
    Context ctx;
    std::string want;
  } cases[] = {
      {"tcp", refused, {}, "dial tcp " + refused + " : connect : Connection refused"},
      {"udp", "127.0.0.1:53", {}, "dial udp 127.0.0.1:53 : réseau inconnu"},
      {"tcp", "127.0.0.1", {}, "dial tcp 127.0.0.1 : adresse \"127.0.0.1\" : port manquant"},
      {"tcp", "127.0.0.1:99999", {}, "dial tcp 127.0.0.1:99999 : port invalide"},
      {"tcp", "127.0.0.1:0", {}, "dial tcp 127.0.0.1:0 : port invalide"},
      {"tcp", std::string("localhost\0.example:80", 20), {}, ""},
      {"tcp6", "127.0.0.1:80", {}, "dial tcp6 127.0.0.1:80 : famille d'adresse inattendue"},
      {"tcp", refused, canceled, "dial tcp " + refused + " : context canceled"},
  };
  for (const auto& c : cases) {
    auto r = dial(p, c.address, c.ctx, c.network);
    ASSERT_FALSE(r) << c.address;
    if (!c.want.empty()) {
      EXPECT_EQ(r.error().text(), c.want);
    }
  }
  EXPECT_TRUE(dial(p, refused, canceled).error().is(ErrCanceled));
  auto nul = dial(p, std::string("localhost\0.example:80", 20));
  EXPECT_TRUE(nul.error().text().ends_with(" : adresse invalide")) << nul.error().text();
}

// The blocking dial refuses what the asynchronous one refuses, before any connection attempt.
TEST(DialDirect, RefusesWhatNoConnectionCanReach) {
  const std::string nulName("localhost\0.example:80", 20);
  struct Case {
    std::string address, want;
  } cases[] = {
      {"127.0.0.1:0", "dial tcp 127.0.0.1:0 : port invalide"},
      {"127.0.0.1:99999", "dial tcp 127.0.0.1:99999 : port invalide"},
      {"127.0.0.1:http", "dial tcp 127.0.0.1:http : port invalide"},
      {nulName, "dial tcp " + nulName + " : adresse invalide"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto r = dialDirect(Context::background(), "tcp", c.address);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }
}

// A connection set-up that hangs (the listener's accept queue is full, so its SYNs go unanswered)
// ends when the context does.
TEST(AsyncDial, ContextEndsAHangingConnect) {
  EchoServer full;
  ASSERT_NE(full.port, 0);
  ::listen(full.fd, 0);
  Direct p;
  std::string addr = "127.0.0.1:" + std::to_string(full.port);
  std::vector<AsyncConnPtr> queued;
  Error last;
  for (int i = 0; i < 8 && !last; i++) {
    auto [ctx, cancel] = withTimeout(Context::background(), 100ms);
    auto c = dial(p, addr, ctx);
    if (c) queued.push_back(*c);
    else last = c.error();
  }
  ASSERT_TRUE(last) << "the accept queue never filled";
  EXPECT_TRUE(last.is(ErrDeadlineExceeded)) << last.text();
}

TEST(DialDirect, EchoesAndCloseWakesABlockedRead) {
  EchoServer echo;
  ASSERT_NE(echo.port, 0);
  echo.serveOne();
  auto c = dialDirect(Context::background(), "tcp", "127.0.0.1:" + std::to_string(echo.port));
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
  BlockedThread readerThread;
  auto reader = std::async(std::launch::async, [&] {
    readerThread.enter();
    return conn->read(buf);
  });
  EXPECT_TRUE(readerThread.blocked());
  EXPECT_TRUE(conn->close());
  EXPECT_TRUE(conn->close());
  auto r = reader.get();
  EXPECT_TRUE(!r || *r == 0);
  EXPECT_FALSE(conn->write(std::as_bytes(std::span(msg))));
}

TEST(DialDirect, Failures) {
  // A port with no listener.
  int port;
  {
    EchoServer gone;
    port = gone.port;
  }
  auto c = dialDirect(Context::background(), "tcp", "127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "dial tcp 127.0.0.1:" + std::to_string(port) + " : connect : Connection refused");

  EXPECT_FALSE(dialDirect(Context::background(), "udp", "127.0.0.1:53"));
  EXPECT_FALSE(dialDirect(Context::background(), "tcp", "127.0.0.1"));

  // An ended context stops the set-up with its error.
  auto [ctx, cancel] = withCancel(Context::background());
  cancel();
  c = dialDirect(ctx, "tcp", "127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(ErrCanceled));
}

// A connection set-up that hangs (the listener's accept queue is full, so its SYNs go unanswered)
// ends when the context does.
TEST(DialDirect, ContextEndsAHangingConnect) {
  EchoServer full;
  ASSERT_NE(full.port, 0);
  ::listen(full.fd, 0);
  std::string addr = "127.0.0.1:" + std::to_string(full.port);
  std::vector<std::unique_ptr<Conn>> queued;
  Error last;
  for (int i = 0; i < 8 && !last; i++) {
    auto [ctx, cancel] = withTimeout(Context::background(), 100ms);
    auto c = dialDirect(ctx, "tcp", addr);
    if (c) queued.push_back(std::move(*c));
    else last = c.error();
  }
  ASSERT_TRUE(last) << "the accept queue never filled";
  EXPECT_TRUE(last.is(ErrDeadlineExceeded)) << last.text();
}

// A dial that may not lead back to this machine refuses every way of naming it, literal or resolved,
// in both forms, before any connection is made; the same addresses reach the listener otherwise.
TEST(Dial, RemoteOnlyNeverLeadsBackToThisMachine) {
  EchoServer echo;
  ASSERT_NE(echo.port, 0);
  const std::string port = std::to_string(echo.port);
  Direct anywhere;
  struct RemoteOnly final : AsyncDialer {
    void asyncDial(const Context& ctx, const std::string& network, const std::string& address,
                   AsyncDialDone done) override {
      asyncDialDirect(loops, ctx, network, address, std::move(done), Reach::RemoteOnly);
    }
    Loops loops{1};
  } remoteOnly;
  for (std::string host : {"127.0.0.1", "localhost", "127.1", "0.0.0.0", "[::ffff:127.0.0.1]"}) {
    SCOPED_TRACE(host);
    const std::string address = host + ":" + port;
    auto blocking = dialDirect(Context::background(), "tcp", address, Reach::RemoteOnly);
    ASSERT_FALSE(blocking);
    EXPECT_TRUE(blocking.error().is(ErrLocalRefused)) << blocking.error().text();
    EXPECT_EQ(blocking.error().text(), "dial tcp " + address + " : destination locale refusée");
    auto async = dial(remoteOnly, address);
    ASSERT_FALSE(async);
    EXPECT_TRUE(async.error().is(ErrLocalRefused)) << async.error().text();
    EXPECT_FALSE(echo.pending()) << "a refused dial reached the listener";

    auto reached = dialDirect(Context::background(), "tcp", address);
    ASSERT_TRUE(reached) << reached.error().text();
    ASSERT_TRUE(dial(anywhere, address));
    while (echo.pending()) ::close(::accept(echo.fd, nullptr, nullptr));  // the next round starts empty
  }
}

}  // namespace
}  // namespace tormel::net
