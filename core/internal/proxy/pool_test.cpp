// The idle upstream connections of forwarded requests.
#include "proxy/pool.h"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio.hpp>
#include <functional>
#include <future>
#include <thread>

#include "net/dial.h"
#include "net/echo_server.h"
#include "net/loops.h"

namespace tormel::proxy::detail {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// A connection opened on one client's loop and taken from the pool on another's serves its taker on
// the taker's loop: every callback runs on that thread, and what was sent comes back whole.
TEST(Pool, ATakenConnectionJoinsTheTakersLoop) {
  net::EchoServer echo;
  ASSERT_NE(echo.port, 0);
  echo.serveOne();
  net::Loops loops(2);
  asio::io_context& opener = loops.next();
  asio::io_context& taker = loops.next();
  Pool pool(opener, 30s, 32);
  // Not the address dialled below: the pool only compares this string, so put and take just have
  // to use the same one.
  const std::string address = "echo.test:7";

  std::promise<Result<net::AsyncConnPtr>> dialled;
  asio::post(opener, [&] {
    net::asyncDialDirect(loops, Context::background(), "tcp", "127.0.0.1:" + std::to_string(echo.port),
                         [&](Result<net::AsyncConnPtr> c) { dialled.set_value(std::move(c)); });
  });
  auto opened = dialled.get_future();
  ASSERT_EQ(opened.wait_for(10s), std::future_status::ready);
  auto conn = opened.get();
  ASSERT_TRUE(conn) << conn.error().text();
  pool.put(address, *conn);

  const std::string sent = "ping";
  // Filled without a lock: each callback starts the next operation only after its own writes, and
  // the test's thread reads the fields after done is set.
  struct Seen {
    std::thread::id taker;
    std::vector<std::thread::id> callbacks;
    std::string got;
  } seen;
  // Set once on whichever path ends the exchange, since a second set_value would throw.
  std::promise<void> done;
  std::array<std::byte, 16> buf;
  std::function<void(net::AsyncConnPtr)> readRest = [&](net::AsyncConnPtr c) {
    // The callback holds c, so the connection outlives the function that started the read.
    c->asyncRead(buf, [&, c](Result<size_t> r) {
      seen.callbacks.push_back(std::this_thread::get_id());
      if (r && *r > 0) seen.got.append(reinterpret_cast<const char*>(buf.data()), *r);
      // A stream may split the four bytes: after "pi" it reads again for "ng". An error or a read
      // of 0 ends the loop with got short, which the comparison below reports.
      if (r && *r > 0 && seen.got.size() < sent.size()) return readRest(c);
      c->close();
      done.set_value();
    });
  };
  asio::post(taker, [&] {
    seen.taker = std::this_thread::get_id();
    auto c = pool.take(address);
    // Finding no connection still sets done, so the test fails at once on the empty got instead of
    // waiting out its 10 s.
    if (!c) return done.set_value();
    c->asyncWrite(std::as_bytes(std::span(sent)), [&, c](Result<size_t> w) {
      seen.callbacks.push_back(std::this_thread::get_id());
      if (!w) return done.set_value();
      readRest(c);
    });
  });
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  // Cancels the 30 s timer that put armed on the opener's loop.
  pool.closeIdle();
  EXPECT_EQ(seen.got, sent);
  // One write and at least one read. Without this check, the loop below would pass on an empty
  // list.
  ASSERT_GE(seen.callbacks.size(), 2u);
  for (auto thread : seen.callbacks) EXPECT_EQ(thread, seen.taker);
}

}  // namespace
}  // namespace tormel::proxy::detail
