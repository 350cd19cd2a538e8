#include "proxy/server.h"

#include <arpa/inet.h>
#include <sys/resource.h>

#include <boost/asio.hpp>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/strings.h"
#include "proxy/destination.h"
#include "proxy/http1.h"

namespace tormel::proxy {

const Error errLocalRefused = Error::sentinel("destination locale refusée");

namespace detail {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;
using boost::system::error_code;
using namespace std::chrono_literals;
using net::AsyncConn;
using net::AsyncConnPtr;

constexpr size_t ReaderSize = 4096;      // the buffered reader over each client connection
constexpr size_t RelayStart = 2048;      // destination to client in a tunnel: a quiet one holds little,
constexpr size_t RelayMax = 64 * 1024;   // a busy one reads in large pieces
constexpr size_t ExchangeSize = 16 * 1024;  // a forwarded answer
constexpr size_t PoolSize = 32;          // idle upstream connections of the forwarding transport
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// co_await never stands in a condition here: g++ 12 miscompiles "if (co_await ...)" (the coroutine
// crashes on resumption). Results are taken in the statement's initializer instead.

constexpr std::string_view Unreachable = "Tormel : ce site est injoignable par le tunnel, rien ne sort en direct";
constexpr std::string_view BadAddress = "adresse invalide";
constexpr std::string_view ProxyRequestExpected = "requête de proxy attendue";
constexpr std::string_view HeadTooLarge = "en-têtes de requête trop grands";
constexpr std::string_view Established = "HTTP/1.1 200 Connection Established\r\n\r\n";
constexpr std::string_view Continue = "HTTP/1.1 100 Continue\r\n\r\n";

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

auto upRead(AsyncConn& c, std::span<std::byte> b) {
  return contractOp<size_t>([&c, b](auto done) { c.asyncRead(b, std::move(done)); });
}

auto upWrite(AsyncConn& c, std::string_view s) {
  return contractOp<size_t>([&c, s](auto done) { c.asyncWrite(std::as_bytes(std::span(s)), std::move(done)); });
}

auto upDial(net::AsyncDialer& d, Context ctx, std::string address) {
  return contractOp<AsyncConnPtr>([&d, ctx = std::move(ctx), address = std::move(address)](auto done) {
    d.asyncDial(ctx, "tcp", address, std::move(done));
  });
}

// Accept failures that pass: out of descriptors or memory for a moment, a client gone before it was
// accepted. The loop waits a little and goes on instead of leaving the proxy deaf.
bool temporaryAcceptError(const error_code& ec) {
  if (ec.category() != asio::error::get_system_category()) return false;
  switch (ec.value()) {
    case EINTR: case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case EAGAIN: case EPROTO:
      return true;
    default:
      return false;
  }
}

// The forwarding transport's idle upstream connections: at most PoolSize in all, the oldest giving way,
// each closed once it has been idle for the limit. Its state outlives it as long as its timer's
// handler is queued on the shared loop.
class Pool {
 public:
  Pool(asio::io_context& ioc, std::chrono::milliseconds idle) : s_(std::make_shared<State>(ioc, idle)) {}

  // The most recently pooled connection to address, or none.
  AsyncConnPtr take(const std::string& address) {
    std::lock_guard lk(s_->mu);
    auto& idle = s_->idle;
    for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
      if (it->address != address) continue;
      auto c = std::move(it->conn);
      idle.erase(std::next(it).base());
      return c;
    }
    return nullptr;
  }

  void put(std::string address, AsyncConnPtr c) {
    AsyncConnPtr evicted;
    {
      std::lock_guard lk(s_->mu);
      if (s_->closed) {
        evicted = std::move(c);
      } else {
        if (s_->idle.size() == PoolSize) {
          evicted = std::move(s_->idle.front().conn);
          s_->idle.pop_front();
        }
        s_->idle.push_back({std::move(address), std::move(c), SteadyClock::now()});
        if (!s_->armed) arm(s_);
      }
    }
    if (evicted) evicted->close();
  }

  void closeIdle() {
    std::deque<Idle> gone;
    {
      std::lock_guard lk(s_->mu);
      s_->closed = true;
      gone.swap(s_->idle);
      s_->timer.cancel();
    }
    for (auto& i : gone) i.conn->close();
  }

 private:
  struct Idle {
    std::string address;
    AsyncConnPtr conn;
    SteadyClock::time_point since;
  };
  struct State {
    State(asio::io_context& ioc, std::chrono::milliseconds l) : timer(asio::make_strand(ioc)), limit(l) {}
    std::mutex mu;  // guards everything here; the timer is only ever touched under it
    asio::steady_timer timer;
    std::chrono::milliseconds limit;
    std::deque<Idle> idle;  // oldest first
    bool armed = false;
    bool closed = false;
  };

  static void arm(const std::shared_ptr<State>& s) {
    s->armed = true;
    s->timer.expires_at(s->idle.front().since + s->limit);
    s->timer.async_wait([s](const error_code&) { sweep(s); });
  }

  static void sweep(const std::shared_ptr<State>& s) {
    std::vector<AsyncConnPtr> expired;
    {
      std::lock_guard lk(s->mu);
      s->armed = false;
      if (s->closed) return;
      auto now = SteadyClock::now();
      while (!s->idle.empty() && s->idle.front().since + s->limit <= now) {
        expired.push_back(std::move(s->idle.front().conn));
        s->idle.pop_front();
      }
      if (!s->idle.empty()) arm(s);
    }
    for (auto& c : expired) c->close();
  }

  std::shared_ptr<State> s_;
};

class Session;

}  // namespace

// The server behind Server. It owns no thread: it serves on the loops it is given, beside the host
// connections. The accept task and every session hold it, so that it outlives them.
class ProxyCore : public std::enable_shared_from_this<ProxyCore> {
 public:
  ProxyCore(std::shared_ptr<net::AsyncDialer> d, net::Loops& l, Limits lim)
      : loops(l), limits(lim), dialer(std::move(d)), pool(ioc, lim.poolIdle) {
    auto [ctx, cancel] = withCancel(Context::background());
    root = ctx;
    cancelRoot = cancel;
  }

  Status listen();
  void start();
  Status close();
  bool isClosed() {
    std::lock_guard lk(mu_);
    return closed_;
  }
  // Called once by each admitted client task as it ends.
  void release(Session* s);

  net::Loops& loops;
  asio::io_context& ioc = loops.next();  // the listener's and the pool's
  const Limits limits;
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
  size_t clients_ = 0;  // slots taken, at most MaxClients
  size_t tasks_ = 0;    // the accept task and every client task
};

namespace {

// One client connection and everything it opens. All of it runs on the connection's strand.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(ProxyCore& core, tcp::socket sock)
      : core_(core),
        sock_(std::move(sock)),
        deadline_(sock_.get_executor()),
        buf_(std::make_unique_for_overwrite<char[]>(ReaderSize)) {}

  // Counts the task in its server, and keeps the server, until the session is gone; declared first
  // so that it goes last, after the socket and timers.
  struct Admission {
    std::shared_ptr<ProxyCore> core;
    Session* self = nullptr;
    ~Admission() {
      if (core) core->release(self);
    }
  } admission;

  static void start(std::shared_ptr<Session> s) {
    auto ex = s->sock_.get_executor();
    asio::co_spawn(ex, run(std::move(s)), asio::detached);
  }

  // The server is closing: cut the client and whatever the session opened. On the strand.
  void close() {
    closed_ = true;
    error_code ignored;
    sock_.close(ignored);
    deadline_.cancel();
    if (up_) up_->close();
  }

  asio::any_io_executor executor() { return sock_.get_executor(); }

 private:
  enum class Head { Ok, Gone, TooLarge };
  enum class Sent { Ok, ClientGone, UpstreamFailed };

  static awaitable<void> run(std::shared_ptr<Session> self) { co_await self->handle(); }

  awaitable<void> handle() {
    error_code ignored;
    sock_.set_option(tcp::no_delay(true), ignored);
    setReadDeadline(core_.limits.firstRead);
    if (bool ok = co_await need(1); ok) {
      if (static_cast<uint8_t>(buffered()[0]) == 0x05) co_await socks5();
      else co_await httpProxy();
    }
    clearReadDeadline();
    sock_.close(ignored);
    dropUpstream();
  }

  // ---- the buffered reader over the client connection ----

  std::string_view buffered() const { return {buf_.get() + start_, end_ - start_}; }
  void consume(size_t n) {
    start_ += n;
    if (start_ == end_) start_ = end_ = 0;
  }

  // Reads more from the client; room is made by moving what is buffered to the front or, for a long
  // head, by growing the buffer up to the head limit. False at the end, on error or at the deadline.
  awaitable<bool> fill() {
    if (end_ == cap_) {
      if (start_ > 0) {
        std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
      } else {
        resize(std::min(cap_ * 2, MaxRequestHead));
        if (end_ == cap_) co_return false;
      }
    }
    auto [ec, n] = co_await sock_.async_read_some(asio::buffer(buf_.get() + end_, cap_ - end_), nothrow);
    if (ec || n == 0) co_return false;
    end_ += n;
    co_return true;
  }

  awaitable<bool> need(size_t n) {
    while (end_ - start_ < n)
      if (bool ok = co_await fill(); !ok) co_return false;
    co_return true;
  }

  void resize(size_t cap) {
    auto b = std::make_unique_for_overwrite<char[]>(cap);
    std::memcpy(b.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
    buf_ = std::move(b);
    cap_ = cap;
  }

  // Reads a request head into the buffer; len is its length with the blank line.
  awaitable<Head> readHead(size_t& len) {
    if (cap_ > ReaderSize && end_ - start_ <= ReaderSize) resize(ReaderSize);  // back from a long head
    size_t scanned = 0;
    for (;;) {
      len = headEnd(buffered(), scanned);
      if (len) co_return len > MaxRequestHead ? Head::TooLarge : Head::Ok;
      if (end_ - start_ >= MaxRequestHead) co_return Head::TooLarge;
      if (bool ok = co_await fill(); !ok) co_return Head::Gone;
    }
  }

  // ---- read deadlines: reaching one closes the client connection without a reply ----

  void setReadDeadline(std::chrono::milliseconds d) {
    uint64_t gen = ++deadlineGen_;
    deadline_.expires_after(d);
    deadline_.async_wait([weak = weak_from_this(), gen](const error_code& ec) {
      if (ec) return;
      if (auto s = weak.lock(); s && s->deadlineGen_ == gen) {
        error_code ignored;
        s->sock_.close(ignored);
      }
    });
  }

  void clearReadDeadline() {
    ++deadlineGen_;
    deadline_.cancel();
  }

  // ---- writing to the client ----

  awaitable<bool> writeAll(std::string_view s) {
    auto [ec, n] = co_await asio::async_write(sock_, asio::buffer(s), nothrow);
    co_return !ec;
  }

  awaitable<void> writeStatus(int status, std::string_view message) {
    std::string reply = statusReply(status, message);
    co_await writeAll(reply);
  }

  awaitable<void> socksReply(uint8_t code) {
    const char reply[10] = {5, static_cast<char>(code), 0, 1, 0, 0, 0, 0, 0, 0};
    co_await writeAll(std::string_view(reply, sizeof reply));
  }

  // ---- outgoing connections ----

  // Checks the destination and opens it through the dialer, for at most the dial limit.
  awaitable<Result<AsyncConnPtr>> dial(const std::string& address) {
    auto hp = net::splitHostPort(address);
    if (!hp) co_return fail(hp.error());
    if (forbidden(hp->host)) co_return fail(errLocalRefused);
    // A byte no host name holds (a NUL would even cut the name short on its way to a resolver).
    if (std::any_of(hp->host.begin(), hp->host.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; }))
      co_return fail(strf("adresse %q : %s", address, BadAddress));
    auto [ctx, cancel] = withCancel(core_.root);
    asio::steady_timer limit(sock_.get_executor(), core_.limits.dial);
    limit.async_wait([cancel](const error_code& ec) {
      if (!ec) cancel();
    });
    auto r = co_await upDial(*core_.dialer, ctx, address);
    limit.cancel();
    co_return r;
  }

  // Makes it the session's current upstream connection, unless the server is closing.
  bool track(const AsyncConnPtr& up) {
    if (closed_ || core_.isClosed()) {
      up->close();
      return false;
    }
    up_ = up;
    return true;
  }

  void dropUpstream() {
    if (up_) up_->close();
    up_ = nullptr;
  }

  // ---- SOCKS5 ----

  awaitable<void> socks5() {
    if (bool ok = co_await need(2); !ok) co_return;
    size_t methods = static_cast<uint8_t>(buffered()[1]);
    consume(2);
    if (bool ok = co_await need(methods); !ok) co_return;
    bool noAuth = buffered().substr(0, methods).find('\0') != std::string_view::npos;
    consume(methods);
    if (!noAuth) {
      co_await writeAll(std::string_view("\x05\xff", 2));
      co_return;
    }
    if (bool ok = co_await writeAll(std::string_view("\x05\x00", 2)); !ok) co_return;

    if (bool ok = co_await need(4); !ok) co_return;
    auto req = buffered();
    uint8_t version = req[0], command = req[1], type = req[3];
    consume(4);
    if (version != 5) co_return;
    if (command != 1) {
      co_await socksReply(0x07);
      co_return;
    }
    std::string host;
    if (type == 0x01) {
      if (bool ok = co_await need(4); !ok) co_return;
      auto b = reinterpret_cast<const uint8_t*>(buffered().data());
      host = strf("%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
      consume(4);
    } else if (type == 0x03) {
      if (bool ok = co_await need(1); !ok) co_return;
      size_t len = static_cast<uint8_t>(buffered()[0]);
      consume(1);
      if (bool ok = co_await need(len); !ok) co_return;
      host = buffered().substr(0, len);
      consume(len);
    } else if (type == 0x04) {
      if (bool ok = co_await need(16); !ok) co_return;
      host = ipv6Text(reinterpret_cast<const uint8_t*>(buffered().data()));
      consume(16);
    } else {
      co_await socksReply(0x08);
      co_return;
    }
    if (bool ok = co_await need(2); !ok) co_return;
    auto p = reinterpret_cast<const uint8_t*>(buffered().data());
    unsigned port = p[0] << 8 | p[1];
    consume(2);
    clearReadDeadline();

    auto up = co_await dial(joinHostPort(host, std::to_string(port)));
    if (!up) {
      co_await socksReply(up.error().is(errLocalRefused) ? 0x02 : 0x03);
      co_return;
    }
    if (!track(*up)) co_return;
    co_await socksReply(0x00);  // a failed write ends the relay by itself
    co_await pipe(*up);
    dropUpstream();
  }

  // The usual text of an IPv6 address; an IPv4-mapped one as its IPv4 address.
  static std::string ipv6Text(const uint8_t* b) {
    static constexpr uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b, mapped, 12) == 0) return strf("%d.%d.%d.%d", b[12], b[13], b[14], b[15]);
    char text[INET6_ADDRSTRLEN];
    ::inet_ntop(AF_INET6, b, text, sizeof text);
    return text;
  }

  // ---- HTTP ----

  awaitable<void> httpProxy() {
    for (;;) {
      size_t len = 0;
      Head h = co_await readHead(len);
      if (h == Head::TooLarge) {
        clearReadDeadline();
        co_await writeStatus(431, HeadTooLarge);
        co_return;
      }
      if (h == Head::Gone) co_return;
      auto req = parseRequestHead(buffered().substr(0, len));
      if (!req) co_return;
      consume(len);
      clearReadDeadline();
      if (req->method == "CONNECT") {
        co_await connect(*req);
        co_return;
      }
      auto body = requestFraming(*req);
      if (!body) co_return;
      if (bool ok = co_await forward(*req, *body); !ok) co_return;
      setReadDeadline(core_.limits.idleRead);
    }
  }

  awaitable<void> connect(const RequestHead& req) {
    auto hp = net::splitHostPort(req.target);
    if (!hp) {
      co_await writeStatus(400, BadAddress);
      co_return;
    }
    auto up = co_await dial(joinHostPort(hp->host, hp->port));
    if (!up) {
      if (up.error().is(errLocalRefused)) co_await writeStatus(403, errLocalRefused.text());
      else co_await writeStatus(502, Unreachable);
      co_return;
    }
    if (!track(*up)) co_return;
    if (bool ok = co_await writeAll(Established); ok) co_await pipe(*up);
    dropUpstream();
  }

  // Relays both ways until both have ended. Bytes the client sent behind its request go first. The
  // destination-to-client side runs beside this one on the strand; a timer it cancels tells its end.
  awaitable<void> pipe(AsyncConnPtr up) {
    asio::steady_timer downDone(sock_.get_executor(), asio::steady_timer::time_point::max());
    bool down = false;
    asio::co_spawn(sock_.get_executor(), toClient(up), [&](std::exception_ptr) {
      down = true;
      downDone.cancel();
    });
    co_await toUpstream(up);
    if (!down) co_await downDone.async_wait(nothrow);
  }

  awaitable<void> toUpstream(AsyncConnPtr up) {
    for (;;) {
      if (start_ == end_) {
        start_ = end_ = 0;
        auto [ec, n] = co_await sock_.async_read_some(asio::buffer(buf_.get(), cap_), nothrow);
        if (ec || n == 0) break;
        end_ = n;
      }
      if (auto w = co_await upWrite(*up, buffered()); !w) break;
      start_ = end_ = 0;
    }
    up->shutdownWrite();
  }

  awaitable<void> toClient(AsyncConnPtr up) {
    size_t size = RelayStart;
    auto buf = std::make_unique_for_overwrite<std::byte[]>(size);
    for (;;) {
      auto n = up->readNow(std::span(buf.get(), size));
      if (!n) n = co_await upRead(*up, std::span(buf.get(), size));
      if (!*n || **n == 0) break;
      auto [ec, w] = co_await asio::async_write(sock_, asio::buffer(buf.get(), **n), nothrow);
      if (ec) break;
      // Grows while reads fill it, and goes back to small once the flow slows, so a tunnel left idle
      // after a download does not keep a large buffer.
      size_t next = **n == size ? std::min(size * 2, RelayMax) : **n <= RelayStart ? RelayStart : size;
      if (next != size) {
        size = next;
        buf = std::make_unique_for_overwrite<std::byte[]>(size);
      }
    }
    error_code ignored;
    sock_.shutdown(tcp::socket::shutdown_send, ignored);
  }

  // ---- forwarding ----

  // One request to its destination and the answer back. True when the client connection stays open.
  awaitable<bool> forward(const RequestHead& req, Framing body) {
    auto uri = parseHttpURI(req.target);
    if (!uri) {
      co_await writeStatus(400, ProxyRequestExpected);
      co_return false;
    }
    if (forbidden(uri->host)) {
      co_await writeStatus(403, errLocalRefused.text());
      co_return false;
    }
    std::string address = joinHostPort(uri->host, uri->port.empty() ? "80" : uri->port);
    std::string head = upstreamHead(req, *uri, body);

    // Only a request that may safely go twice (idempotent, without a body) takes an idle pooled
    // connection: if the destination had closed it meanwhile, the exchange ends before any answer and
    // the request goes again over a new one.
    AsyncConnPtr pooled = body.kind == Framing::None && idempotent(req.method) ? core_.pool.take(address) : nullptr;
    for (;;) {
      bool reused = pooled != nullptr;
      AsyncConnPtr up = std::move(pooled);
      if (!up) {
        auto d = co_await dial(address);
        if (!d) {
          co_await writeStatus(502, Unreachable);
          co_return false;
        }
        up = *d;
      }
      if (!track(up)) co_return false;

      Sent sent = co_await sendRequest(*up, head, req, body);
      if (sent == Sent::ClientGone) co_return false;
      UpReader reader(up, exchangeBuf_);
      std::optional<ResponseHead> resp;
      if (sent == Sent::Ok) resp = co_await readResponseHead(reader);
      if (!resp) {
        dropUpstream();
        // A silent destination had its time: it is not asked again.
        if (reused && reader.received == 0 && !reader.timedOut && !closed_) continue;
        co_await writeStatus(502, Unreachable);
        co_return false;
      }
      bool keep = co_await relayResponse(reader, *resp, req, address);
      if (exchangeBuf_.cap > ExchangeSize) exchangeBuf_ = {};  // back from a long head
      co_return keep;
    }
  }

  static bool idempotent(std::string_view method) {
    return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
  }

  // The copy sent to the destination: origin form, HTTP/1.1, the host of the URI, the headers but the
  // hop-by-hop ones, the body's own framing.
  static std::string upstreamHead(const RequestHead& req, const HttpURI& uri, Framing body) {
    std::string out;
    out.reserve(256);
    out += req.method;
    out += ' ';
    out += uri.originForm;
    out += " HTTP/1.1\r\nHost: ";
    out += uri.authority;
    out += "\r\n";
    for (const auto& [k, v] : req.headers) {
      if (hopHeader(k) || equalFoldAscii(k, "Host")) continue;
      out += k;
      out += ": ";
      out += v;
      out += "\r\n";
    }
    if (body.kind == Framing::Chunked) out += "Transfer-Encoding: chunked\r\n";
    out += "\r\n";
    return out;
  }

  // Sends the head and streams the client's body behind it.
  awaitable<Sent> sendRequest(AsyncConn& up, const std::string& head, const RequestHead& req, Framing body) {
    std::string out = head;
    bool expects = req.minor >= 1 && hasToken(req.headers, "Expect", "100-continue");
    uint64_t left = body.length;
    ChunkedDecoder dec;
    for (;;) {
      if (body.kind == Framing::Length) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(left, end_ - start_));
        out += buffered().substr(0, n);
        consume(n);
        left -= n;
        if (left == 0) break;
      } else if (body.kind == Framing::Chunked) {
        while (!dec.done() && !dec.failed()) {
          auto step = dec.step(buffered());
          if (!step.data.empty()) {
            out += chunkHeader(step.data.size());
            out += step.data;
            out += ChunkEnd;
          }
          consume(step.used);
          if (step.used == 0) break;
        }
        if (dec.failed()) co_return Sent::ClientGone;
        if (dec.done()) {
          out += LastChunk;
          break;
        }
      } else {
        break;
      }
      if (!out.empty()) {
        if (auto w = co_await upWrite(up, out); !w) co_return Sent::UpstreamFailed;
        out.clear();
      }
      if (expects) {
        expects = false;
        if (bool ok = co_await writeAll(Continue); !ok) co_return Sent::ClientGone;
      }
      if (bool ok = co_await fill(); !ok) co_return Sent::ClientGone;
    }
    if (!out.empty()) {
      if (auto w = co_await upWrite(up, out); !w) co_return Sent::UpstreamFailed;
    }
    co_return Sent::Ok;
  }

  // Room for what destinations send, kept across the exchanges of a kept-open connection.
  struct Buffer {
    std::unique_ptr<char[]> data;
    size_t cap = 0;
  };

  // What the destination sends, buffered.
  struct UpReader {
    UpReader(AsyncConnPtr c, Buffer& b) : conn(std::move(c)), buf(b.data), cap(b.cap) {
      if (!buf) {
        buf = std::make_unique_for_overwrite<char[]>(ExchangeSize);
        cap = ExchangeSize;
      }
    }
    AsyncConnPtr conn;
    std::unique_ptr<char[]>& buf;
    size_t& cap;
    size_t start = 0, end = 0;
    uint64_t received = 0;
    bool timedOut = false;  // the response limit ended the wait

    std::string_view data() const { return {buf.get() + start, end - start}; }
    void consume(size_t n) {
      start += n;
      if (start == end) start = end = 0;
    }
    // More bytes, growing for a long head up to its limit; 0 at the end of the stream.
    awaitable<Result<size_t>> fill() {
      if (end == cap) {
        if (start > 0) {
          std::memmove(buf.get(), buf.get() + start, end - start);
          end -= start;
          start = 0;
        } else if (cap < MaxResponseHead) {
          auto b = std::make_unique_for_overwrite<char[]>(cap * 2);
          std::memcpy(b.get(), buf.get(), end);
          buf = std::move(b);
          cap *= 2;
        } else {
          co_return fail("en-têtes de réponse trop grands");
        }
      }
      auto n = co_await upRead(*conn, std::as_writable_bytes(std::span(buf.get() + end, cap - end)));
      if (n) {
        end += *n;
        received += *n;
      }
      co_return n;
    }
  };

  // The final response head (interim 1xx answers are skipped), within the response limit.
  awaitable<std::optional<ResponseHead>> readResponseHead(UpReader& r) {
    auto timedOut = std::make_shared<bool>(false);
    asio::steady_timer limit(sock_.get_executor(), core_.limits.responseHeader);
    limit.async_wait([timedOut, conn = r.conn](const error_code& ec) {
      if (ec) return;
      *timedOut = true;
      conn->close();
    });
    std::optional<ResponseHead> head;
    size_t scanned = 0;
    for (;;) {
      size_t len = headEnd(r.data(), scanned);
      if (len) {
        if (len > MaxResponseHead) break;
        head = parseResponseHead(r.data().substr(0, len));
        r.consume(len);
        scanned = 0;
        if (!head || head->status == 101) {
          head.reset();
          break;
        }
        if (head->status >= 200) break;
        head.reset();
        continue;
      }
      auto n = co_await r.fill();
      if (!n || *n == 0 || *timedOut) break;
    }
    limit.cancel();
    r.timedOut = *timedOut;
    co_return head;
  }

  // Writes the response and its body to the client; keeps the upstream connection for the next
  // request when the exchange ended cleanly. True when the client connection stays open.
  awaitable<bool> relayResponse(UpReader& r, ResponseHead& resp, const RequestHead& req, const std::string& address) {
    auto framing = responseFraming(resp, req.method);
    if (!framing) {
      dropUpstream();
      co_await writeStatus(502, Unreachable);
      co_return false;
    }
    bool upstreamCloses = hasToken(resp.headers, "Connection", "close") ||
                          (resp.minor == 0 && !hasToken(resp.headers, "Connection", "keep-alive")) ||
                          framing->kind == Framing::UntilClose;
    bool keep = req.minor >= 1 && !hasToken(req.headers, "Connection", "close") && !upstreamCloses;
    removeHopHeaders(resp.headers);

    // Towards the client a body of unknown length is chunked (HTTP/1.1) or ends with the connection.
    enum { NoBody, Length, Chunked, Raw } out = framing->kind == Framing::None     ? NoBody
                                                : framing->kind == Framing::Length ? Length
                                                : req.minor >= 1                   ? Chunked
                                                                                   : Raw;
    if (out == Raw) keep = false;
    std::string head = req.minor >= 1 ? "HTTP/1.1 " : "HTTP/1.0 ";
    head += std::to_string(resp.status);
    head += ' ';
    head += resp.reason;
    head += "\r\n";
    for (const auto& [k, v] : resp.headers) {
      if ((out == Chunked || out == Raw) && equalFoldAscii(k, "Content-Length")) continue;
      head += k;
      head += ": ";
      head += v;
      head += "\r\n";
    }
    if (out == Chunked) head += "Transfer-Encoding: chunked\r\n";
    if (!keep) head += "Connection: close\r\n";
    head += "\r\n";

    bool complete = false;
    if (out == NoBody) {
      complete = co_await writeAll(head);
    } else if (framing->kind == Framing::Length) {
      complete = co_await copyLength(r, head, framing->length);
    } else {
      complete = co_await copyUnsized(r, head, framing->kind == Framing::Chunked, out == Chunked);
    }

    if (complete && !upstreamCloses && r.data().empty() && !closed_) {
      core_.pool.put(address, std::move(up_));
      up_ = nullptr;
    } else {
      dropUpstream();
    }
    co_return complete && keep;
  }

  // A body of known length, the head in front of its first bytes.
  awaitable<bool> copyLength(UpReader& r, std::string& head, uint64_t left) {
    std::string_view pending = head;
    for (;;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(left, r.data().size()));
      std::array<asio::const_buffer, 2> bufs{asio::buffer(pending), asio::buffer(r.data().data(), n)};
      if (!pending.empty() || n) {
        auto [ec, w] = co_await asio::async_write(sock_, bufs, nothrow);
        if (ec) co_return false;
      }
      pending = {};
      r.consume(n);
      left -= n;
      if (left == 0) co_return true;
      auto got = co_await r.fill();
      if (!got || *got == 0) co_return false;
    }
  }

  // A chunked or close-delimited body from the destination, chunked or raw to the client.
  awaitable<bool> copyUnsized(UpReader& r, std::string& head, bool chunkedIn, bool chunkedOut) {
    std::string_view pending = head;
    ChunkedDecoder dec;
    bool ended = false;
    for (;;) {
      std::string_view data;
      size_t used = 0;
      if (chunkedIn) {
        auto step = dec.step(r.data());
        if (dec.failed()) co_return false;
        data = step.data;
        used = step.used;
        ended = dec.done();
      } else {
        data = r.data();
        used = data.size();
      }
      std::string size = data.empty() || !chunkedOut ? std::string() : chunkHeader(data.size());
      std::array<asio::const_buffer, 5> bufs{
          asio::buffer(pending), asio::buffer(size), asio::buffer(data.data(), data.size()),
          asio::buffer(data.empty() || !chunkedOut ? std::string_view() : ChunkEnd),
          asio::buffer(ended && chunkedOut ? LastChunk : std::string_view())};
      if (asio::buffer_size(bufs)) {
        auto [ec, w] = co_await asio::async_write(sock_, bufs, nothrow);
        if (ec) co_return false;
      }
      pending = {};
      r.consume(used);
      if (ended) co_return true;
      if (used > 0 && !r.data().empty()) continue;
      auto got = co_await r.fill();
      if (!got) co_return false;
      if (*got == 0) {
        if (chunkedIn) co_return false;  // cut short
        if (chunkedOut) co_return co_await writeAll(LastChunk);
        co_return true;
      }
    }
  }

  ProxyCore& core_;
  tcp::socket sock_;
  asio::steady_timer deadline_;
  uint64_t deadlineGen_ = 0;
  std::unique_ptr<char[]> buf_;
  size_t cap_ = ReaderSize, start_ = 0, end_ = 0;
  AsyncConnPtr up_;  // the tunnel or forwarded exchange in progress
  Buffer exchangeBuf_;
  bool closed_ = false;
};

}  // namespace

Status ProxyCore::listen() {
  error_code ec;
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor_.open(ep.protocol(), ec);
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen tcp4 127.0.0.1:0 : " + ec.message());
  port = acceptor_.local_endpoint(ec).port();
  return ok();
}

void ProxyCore::start() {
  {
    std::lock_guard lk(mu_);
    ++tasks_;
  }
  started_ = true;
  asio::co_spawn(acceptStrand_, serve(), [self = shared_from_this()](std::exception_ptr) {
    std::lock_guard lk(self->mu_);
    --self->tasks_;
    self->cv_.notify_all();
  });
}

awaitable<void> ProxyCore::serve() {
  auto backoff = 0ms;
  for (;;) {
    // Each client goes to the next loop: the loops share the clients, and a client's upstream
    // connections join it on its loop.
    auto [ec, sock] = co_await acceptor_.async_accept(asio::make_strand(loops.next()), nothrow);
    if (ec) {
      if (isClosed() || !temporaryAcceptError(ec)) co_return;
      backoff = std::min(backoff == 0ms ? 5ms : backoff * 2, std::chrono::milliseconds(1s));
      backoff_.expires_after(backoff);
      co_await backoff_.async_wait(nothrow);
      continue;
    }
    backoff = 0ms;
    admit(std::move(sock));
  }
}

void ProxyCore::admit(tcp::socket sock) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lk(mu_);
    if (clients_ < MaxClients && !closed_) {
      s = std::make_shared<Session>(*this, std::move(sock));
      ++clients_;
      ++tasks_;
      conns_.emplace(s.get(), s);
      s->admission.core = shared_from_this();
      s->admission.self = s.get();
    }
  }
  if (!s) {
    error_code ignored;
    sock.close(ignored);  // nothing written
    return;
  }
  Session::start(std::move(s));
}

void ProxyCore::release(Session* s) {
  std::lock_guard lk(mu_);
  conns_.erase(s);
  --clients_;
  --tasks_;
  cv_.notify_all();
}

std::future<error_code> ProxyCore::closeListener() {
  auto closed = std::make_shared<std::promise<error_code>>();
  auto result = closed->get_future();
  if (!started_) {
    error_code ec;
    acceptor_.close(ec);
    closed->set_value(ec);
    return result;
  }
  asio::post(acceptStrand_, [self = shared_from_this(), closed] {
    error_code ec;
    self->acceptor_.close(ec);
    self->backoff_.cancel();
    closed->set_value(ec);
  });
  return result;
}

Status ProxyCore::close() {
  std::vector<std::shared_ptr<Session>> open;
  bool first;
  {
    std::lock_guard lk(mu_);
    first = !closed_;
    closed_ = true;
    if (first)
      for (auto& [p, weak] : conns_)
        if (auto s = weak.lock()) open.push_back(std::move(s));
  }
  // A loop's thread must not wait for what the loops have yet to do.
  const bool wait = !net::Loops::onLoop();
  error_code closeErr;
  if (first) {
    cancelRoot();
    auto listener = closeListener();
    if (wait) closeErr = listener.get();
    for (auto& s : open) {
      auto ex = s->executor();
      asio::post(ex, [s = std::move(s)] { s->close(); });
    }
    open.clear();
    pool.closeIdle();
  }
  if (wait) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return tasks_ == 0; });
  }
  if (closeErr) return fail("close tcp4 127.0.0.1:" + std::to_string(port) + " : " + closeErr.message());
  return ok();
}

}  // namespace detail

Server::Server(std::shared_ptr<net::Loops> loops, std::shared_ptr<detail::ProxyCore> core)
    : loops_(std::move(loops)), core_(std::move(core)) {}
Server::~Server() { (void)core_->close(); }

Server::Endpoint Server::addr() const { return {*net::IPAddr::parse("127.0.0.1"), core_->port}; }
uint16_t Server::port() const { return core_->port; }
Status Server::close() { return core_->close(); }

Result<std::shared_ptr<Server>> Listen(std::shared_ptr<net::AsyncDialer> dialer, std::shared_ptr<net::Loops> loops,
                                       Limits limits) {
  // Each client holds a descriptor, and so does each upstream connection of a host dialer: let the
  // process have what its hard limit allows, as the usual soft limit is below what the cap needs.
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  auto core = std::make_shared<detail::ProxyCore>(std::move(dialer), *loops, limits);
  if (auto s = core->listen(); !s) return fail(s.error());
  core->start();
  return std::make_shared<Server>(std::move(loops), std::move(core));
}

}  // namespace tormel::proxy
