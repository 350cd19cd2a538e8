#pragma once
// Inside the local proxy: what its listener and sessions share, and one client's session, whose parts
// are spread over session.cpp (the client connection, dials, relaying), socks5.cpp and forward.cpp.
// Asio stays behind this header, which only the proxy's own sources include.
#include <algorithm>
#include <boost/asio.hpp>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "base/context.h"
#include "net/loops.h"
#include "net/stream.h"
#include "proxy/http1.h"
#include "proxy/pool.h"
#include "proxy/server.h"

namespace tormel::proxy::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;
using boost::system::error_code;
using net::AsyncConn;
using net::AsyncConnPtr;

inline constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// co_await never stands in a condition here: g++ 12 miscompiles "if (co_await ...)" (the coroutine
// crashes on resumption). Results are taken in the statement's initializer instead.

inline constexpr std::string_view Unreachable = "Tormel : ce site est injoignable par le tunnel, rien ne sort en direct";
inline constexpr std::string_view BadAddress = "adresse invalide";

// One operation of the event-driven contract, awaited: the coroutine resumes on its own executor,
// whatever thread the implementation completes on.
template <class T, class Start>
auto contractOp(Start start) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<T>)>(
      [](auto handler, Start start) {
        auto ex = asio::get_associated_executor(handler);
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        start([h, ex](Result<T> r) {
          asio::post(ex, [h, r = std::move(r)]() mutable { std::move(*h)(std::move(r)); });
        });
      },
      asio::use_awaitable, std::move(start));
}

inline auto upRead(AsyncConn& c, std::span<std::byte> b) {
  return contractOp<size_t>([&c, b](auto done) { c.asyncRead(b, std::move(done)); });
}

// A read that takes what has arrived already without the trip through the connection's thread, as is
// mostly the case in a bulk transfer, and waits otherwise.
inline awaitable<Result<size_t>> upReadSoon(AsyncConn& c, std::span<std::byte> b) {
  if (auto n = c.readNow(b)) co_return std::move(*n);
  co_return co_await upRead(c, b);
}

// A buffer that relays what a destination sends grows while reads fill it, up to this, and goes back
// to its small size once the flow slows, so a connection left quiet after a transfer does not keep a
// large one. Each read costs turns of the loop whatever its size: small reads would cost a transfer
// most of its speed.
inline constexpr size_t RelayMax = 64 * 1024;
inline size_t nextRelaySize(size_t size, size_t got, size_t small) {
  return got == size ? std::min(size * 2, RelayMax) : got <= small ? small : size;
}

inline auto upWrite(AsyncConn& c, std::string_view s) {
  return contractOp<size_t>([&c, s](auto done) { c.asyncWrite(std::as_bytes(std::span(s)), std::move(done)); });
}

// The wait for a destination's final response head, limited from the moment the request is written.
// The limit's end and the head's arrival exclude each other, also when both come in one turn of the
// loop, where cancelling the timer no longer stops a handler already on its way.
class HeadLimit {
 public:
  // onExpiry runs on ex, once at most, when the limit ends before the head has come.
  HeadLimit(asio::any_io_executor ex, std::function<void()> onExpiry);
  // Starts the limit, unless it runs already or the wait is over.
  void start(std::chrono::milliseconds limit);
  // The wait is over: true when it ended with the head, false when the limit had ended it first.
  bool arrive();
  bool expired() const { return st_->at == State::Expired; }

 private:
  struct State {
    enum { Waiting, Arrived, Expired } at = Waiting;
    std::function<void()> onExpiry;
  };
  std::shared_ptr<State> st_;  // shared with the timer's handler, which may outlive this
  asio::steady_timer timer_;
  bool started_ = false;
};

// A task beside a session's own, on its strand, that the session can wait for.
class Beside {
 public:
  // after, when given, runs as the task ends.
  void spawn(asio::any_io_executor ex, awaitable<void> task, std::function<void()> after = {}) {
    running_ = true;
    if (ended_) ended_->expires_at(asio::steady_timer::time_point::max());
    else ended_.emplace(ex, asio::steady_timer::time_point::max());
    asio::co_spawn(ex, std::move(task), [this, after = std::move(after)](std::exception_ptr) {
      running_ = false;
      ended_->cancel();
      if (after) after();
    });
  }
  bool running() const { return running_; }
  // Returns once the task has ended.
  awaitable<void> join() {
    if (running_) co_await ended_->async_wait(nothrow);
  }

 private:
  bool running_ = false;
  std::optional<asio::steady_timer> ended_;
};

class Session;

// The server behind Server. It owns no thread: it serves on the loops it is given, beside the host
// connections, and holds them. The accept task and every session hold it, so that it and its loops
// outlive them.
class ProxyCore : public std::enable_shared_from_this<ProxyCore> {
  // Declared first, so told last: once every member below has gone, its share of the loops and of
  // the dialer included. Told any earlier, the one waiting for it could let go of the loops first, and
  // they would end on their own thread after everyone had moved on.
  struct GoneSignal {
    std::promise<void> told;
    ~GoneSignal() { told.set_value(); }
  } gone_;

 public:
  // Serves at most the budget's proxy clients at once and keeps at most its idle connections.
  ProxyCore(std::shared_ptr<net::AsyncDialer> d, std::shared_ptr<net::Loops> l, Limits lim,
            const DescriptorBudget& budget);

  // Binds 127.0.0.1 on a port the system chooses (listener.cpp).
  Status listen();
  // Starts the accept task (listener.cpp).
  void start();
  Status close();
  bool isClosed() {
    std::lock_guard lk(mu_);
    return closed_;
  }
  // Called once by each admitted client task as it ends.
  void release(Session* s);
  // Ready once the core is destroyed: the last task may let go of it just after it has ended.
  std::future<void> gone() { return gone_.told.get_future(); }

  const std::shared_ptr<net::Loops> loops;  // goes last: everything below lives on them
  asio::io_context& ioc = loops->next();    // the listener's and the pool's
  const Limits limits;
  const size_t maxClients;
  const std::shared_ptr<net::AsyncDialer> dialer;
  Pool pool;
  Context root;  // ends at close: every dial in progress ends with it
  Canceler cancelRoot;
  uint16_t port = 0;

 private:
  awaitable<void> serve();
  void admit(tcp::socket sock);
  // Closes the acceptor on its strand; the future tells the close's error.
  std::future<error_code> closeListener();

  bool started_ = false;
  asio::strand<asio::io_context::executor_type> acceptStrand_{asio::make_strand(ioc)};
  tcp::acceptor acceptor_{acceptStrand_};
  asio::steady_timer backoff_{acceptStrand_};  // after a failed accept

  std::mutex mu_;  // guards the fields below; never held across input or output
  std::condition_variable cv_;
  std::unordered_map<Session*, std::weak_ptr<Session>> conns_;
  bool closed_ = false;
  size_t clients_ = 0;  // slots taken, at most maxClients
  size_t tasks_ = 0;    // the accept task and every client task
};

// One client connection and everything it opens. All of it runs on the connection's strand.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(ProxyCore& core, tcp::socket sock);

  // Counts the task in its server, and keeps the server, until the session is gone; declared first
  // so that it goes last, after the socket and timers.
  struct Admission {
    std::shared_ptr<ProxyCore> core;
    Session* self = nullptr;
    ~Admission() {
      if (core) core->release(self);
    }
  } admission;

  static void start(std::shared_ptr<Session> s);
  // The server is closing: cut the client and whatever the session opened. On the strand.
  void close();
  asio::any_io_executor executor() { return sock_.get_executor(); }

 private:
  enum class Head { Ok, Gone, TooLarge };
  // Room for what destinations send, kept across the exchanges of a kept-open connection.
  struct Buffer {
    std::unique_ptr<char[]> data;
    size_t cap = 0;
  };
  struct UpReader;
  struct Upload;
  struct Relayed {
    bool complete = false;  // the whole response reached the client
    bool keep = false;      // and its connection stays open
  };

  static awaitable<void> run(std::shared_ptr<Session> self);
  awaitable<void> handle();

  // ---- the buffered reader over the client connection ----

  std::string_view buffered() const { return {buf_.get() + start_, end_ - start_}; }
  void consume(size_t n) {
    start_ += n;
    if (start_ == end_) start_ = end_ = 0;
  }
  // Every read of the client: what has arrived is taken at once (with an error wait pending, Asio would
  // leave even that to the loop's readiness), nothing more once its end has been read (no readiness
  // would ever come again), and only an empty socket waits on the loop. A read that took something
  // still gives the loop a turn before it returns, as Asio's own reads do: a client that never lets its
  // socket run dry must not keep the loop from its other clients and timers.
  awaitable<std::tuple<error_code, size_t>> readClient(asio::mutable_buffer b);
  // Reads more from the client; room is made by moving what is buffered to the front or, for a long
  // head, by growing the buffer up to the head limit. False at the end, on error or at the deadline.
  awaitable<bool> fill();
  awaitable<bool> need(size_t n);
  void resize(size_t cap);
  // Reads a request head into the buffer; len is its length with the blank line.
  awaitable<Head> readHead(size_t& len);

  // ---- read deadlines: reaching one closes the client connection without a reply ----

  void setReadDeadline(std::chrono::milliseconds d);
  void clearReadDeadline();

  awaitable<bool> writeAll(std::string_view s);
  // Every write to the client, and every write to a site, which counts for the stall limit.
  awaitable<bool> writeClient(std::span<const asio::const_buffer> bufs);
  awaitable<Result<size_t>> writeSite(AsyncConn& up, std::string_view s);

  // ---- the end of the client connection ----

  // Closed with bytes unread, a connection is reset, which can destroy an answer the client has yet to
  // read. So one whose client may still send is ended gently: it gets the end of the stream, and what
  // it still sends is read and dropped until it closes too or the drain limit passes; then it is closed.
  awaitable<void> endClient();
  // The start of that: the end of the stream sent, the drain limit running.
  void beginEnd();
  // Reads and drops what the client sends, until it ends or the read deadline cuts it.
  awaitable<void> drain();

  // ---- outgoing connections ----

  // Checks the destination and opens it through the dialer, for at most the dial limit.
  awaitable<Result<AsyncConnPtr>> dial(const std::string& address);
  // Makes it the session's current upstream connection, unless the server is closing.
  bool track(const AsyncConnPtr& up);
  void dropUpstream();
  // Relays both ways until both have ended. Bytes the client sent behind its request go first.
  awaitable<void> pipe(AsyncConnPtr up);
  awaitable<void> toUpstream(AsyncConnPtr up);
  awaitable<void> toClient(AsyncConnPtr up);

  // ---- the end of a relay: a client that has gone gives its place back, whatever the site does ----

  // The client is watched for an error for as long as the session lives, also while nothing reads it
  // (beside a site that reads no more, while an answer's head is awaited, after its end): a client that
  // fails ends whatever the session is doing, a dial included.
  void watchErrors();
  void clientFailed();

  // A side that fails (a reset) ends the relay both ways at once: the upstream connection closes and
  // what waits on the client stops.
  void endRelay();
  // Once one side has ended cleanly, the other must carry something within each silence limit, or the
  // relay ends; every byte that flows starts the limit again, and a write to the client that waits on a
  // slow reader is no silence. Two open sides may stay silent for ever.
  void startSilence();
  void awaitSilence(std::chrono::steady_clock::duration d);
  void stopSilence();
  // A write to a site that does not end within the stall limit ends the relay: a site that reads no
  // more holds no place for ever, nor does a client whose end waits unseen behind bytes never read.
  // Writes to the client have no such limit: a client that goes is reset, which the error watch sees,
  // and one that reads slowly or not at all keeps its place, as an idle tunnel does.
  void awaitStall();
  void flowed() {
    if (silenceOn_) lastFlow_ = std::chrono::steady_clock::now();
  }
  // While a forwarded answer's body waits on its site, nothing else may be reading the client: the
  // watch does (what it reads, a request sent ahead, stays buffered), so that the client's end is seen.
  void watchClient();
  awaitable<void> watch();
  // The answer's body is over: the watch and the silence limit end with it.
  awaitable<void> endWatch();

  // ---- SOCKS5 (socks5.cpp) ----

  awaitable<void> socks5();
  awaitable<void> socksReply(uint8_t code);

  // ---- HTTP (forward.cpp) ----

  awaitable<void> httpProxy();
  awaitable<void> writeStatus(int status, std::string_view message);
  // The answer to a failed dial: 403 for a local destination, 502 for any other failure.
  awaitable<void> dialFailed(const Error& err);
  awaitable<void> connect(const RequestHead& req);
  // One request to its destination and the answer back. True when the client connection stays open.
  awaitable<bool> forward(const RequestHead& req, Framing body);
  // Moves the body bytes the client has sent so far into out; true once the body is whole.
  bool takeBody(Upload& u, std::string& out);
  // Sends the head and the body bytes already here; then, to a client waiting for it, 100 Continue.
  awaitable<void> sendHead(AsyncConn& up, std::string out, bool expects, Upload& u);
  // The rest of the body, as the client sends it, beside the wait for the answer (startBody runs it).
  void startBody(AsyncConnPtr up, Upload& u, HeadLimit& limit);
  awaitable<void> sendBody(AsyncConnPtr up, Upload& u, HeadLimit& limit);
  // Returns once the body's task has ended. A body left unfinished is not sent on, and the client's
  // connection begins its gentle end.
  awaitable<void> endUpload(Upload& u);
  // The final response head, unless the limit ends the wait first. Interim 1xx answers before it go
  // on to a client of HTTP/1.1 (minor 1 or above), but for the site's 100, which is dropped.
  awaitable<std::optional<ResponseHead>> readResponseHead(UpReader& r, HeadLimit& limit, int minor);
  // Writes the response and its body to the client. Unless it came early (before the request was
  // all written), keeps the upstream connection for the next request when the exchange ended cleanly.
  awaitable<Relayed> relayResponse(UpReader& r, ResponseHead& resp, const RequestHead& req, const std::string& address,
                                   bool early);
  // A body of known length, the head in front of its first bytes.
  awaitable<bool> copyLength(UpReader& r, std::string& head, uint64_t left);
  // A chunked or close-delimited body from the destination, chunked or raw to the client.
  awaitable<bool> copyUnsized(UpReader& r, std::string& head, bool chunkedIn, bool chunkedOut);

  ProxyCore& core_;
  tcp::socket sock_;
  asio::steady_timer deadline_;
  uint64_t deadlineGen_ = 0;
  std::unique_ptr<char[]> buf_;
  size_t cap_, start_ = 0, end_ = 0;
  AsyncConnPtr up_;  // the tunnel or forwarded exchange in progress
  Buffer exchangeBuf_;
  bool closed_ = false;
  bool clientEnded_ = false;         // a read from the client found its end or failed: nothing more comes
  bool clientFailed_ = false;        // the client's connection failed (a reset): nothing more may start
  std::optional<Canceler> dialing_;  // ends the dial in progress
  bool ending_ = false;              // the gentle end has begun

  bool relayOver_ = false;  // endRelay has ended the relay with up_
  asio::steady_timer silence_;
  uint64_t silenceGen_ = 0;
  bool silenceOn_ = false;
  std::chrono::steady_clock::time_point lastFlow_;
  bool writingClient_ = false;
  asio::steady_timer stall_;
  bool stallArmed_ = false;
  bool writingSite_ = false;
  std::chrono::steady_clock::time_point siteWriteSince_;
  Beside upload_;          // a forwarded request's body on its way
  Beside watch_;           // the client watched beside an answer's body
  bool relaying_ = false;  // an answer's body is on its way to the client
  bool stopping_ = false;  // endWatch is cancelling the watch's read
};

}  // namespace tormel::proxy::detail
