// HTTP proxy requests: a CONNECT opens a tunnel to its destination; any other request is forwarded,
// over a pooled upstream connection when it may safely go twice, and its answer relayed back, read
// while the request's body is still on its way.
#include <algorithm>
#include <array>
#include <cstring>

#include "base/strings.h"
#include "proxy/destination.h"
#include "proxy/proxy_detail.h"

namespace tormel::proxy::detail {

namespace {

constexpr size_t ExchangeSize = 16 * 1024;  // a forwarded answer

constexpr std::string_view ProxyRequestExpected = "requête de proxy attendue";
constexpr std::string_view HeadTooLarge = "en-têtes de requête trop grands";
constexpr std::string_view Established = "HTTP/1.1 200 Connection Established\r\n\r\n";
constexpr std::string_view Continue = "HTTP/1.1 100 Continue\r\n\r\n";

bool idempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

// The copy sent to the destination: origin form, HTTP/1.1, the host of the URI, the headers but the
// hop-by-hop ones, the body's own framing.
std::string upstreamHead(const RequestHead& req, const HttpURI& uri, Framing body) {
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

// The status line and header lines of an answer to the client, without the blank line that ends them.
std::string responseHead(std::string_view version, const ResponseHead& resp, bool dropLength) {
  std::string head(version);
  head += std::to_string(resp.status);
  head += ' ';
  head += resp.reason;
  head += "\r\n";
  for (const auto& [k, v] : resp.headers) {
    if (dropLength && equalFoldAscii(k, "Content-Length")) continue;
    head += k;
    head += ": ";
    head += v;
    head += "\r\n";
  }
  return head;
}

}  // namespace

// What the destination sends, buffered.
struct Session::UpReader {
  UpReader(AsyncConnPtr c, Buffer& b) : conn(std::move(c)), buf(b.data), cap(b.cap) {
    if (!buf) resize(ExchangeSize);
    next = cap;
  }
  AsyncConnPtr conn;
  std::unique_ptr<char[]>& buf;
  size_t& cap;
  size_t next;  // the size for the next read into an empty buffer: a body's flow sets it, as a tunnel's
  size_t start = 0, end = 0;
  uint64_t received = 0;

  std::string_view data() const { return {buf.get() + start, end - start}; }
  void consume(size_t n) {
    start += n;
    if (start == end) start = end = 0;
  }
  void resize(size_t size) {
    buf = std::make_unique_for_overwrite<char[]>(size);
    cap = size;
  }
  // More bytes; the buffer grows for a long head up to its limit, and between the pieces of a body as
  // a tunnel's does. 0 at the end of the stream. A body's reader tells its session of each wait and of
  // what flows.
  awaitable<Result<size_t>> fill(Session* body = nullptr) {
    if (end == 0 && next != cap) resize(next);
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
    auto room = std::as_writable_bytes(std::span(buf.get() + end, cap - end));
    auto now = conn->readNow(room);
    if (!now) {
      if (body) body->watchClient();
      now = co_await upRead(*conn, room);
    }
    Result<size_t> n = std::move(*now);
    if (n) {
      if (body && *n) body->flowed();
      end += *n;
      received += *n;
      if (cap <= RelayMax) next = nextRelaySize(cap, end - start == cap ? cap : *n, ExchangeSize);
    }
    co_return n;
  }
};

// A request's body on its way from the client to the destination.
struct Session::Upload {
  explicit Upload(Framing f) : body(f), left(f.length) {}
  Framing body;
  uint64_t left;
  ChunkedDecoder dec;
  enum State { Sending, Sent, ClientGone, UpstreamFailed } state = Sending;
  bool stop = false;  // the exchange is over: the rest of the body is not sent
};

HeadLimit::HeadLimit(asio::any_io_executor ex, std::function<void()> onExpiry)
    : st_(std::make_shared<State>(State{.onExpiry = std::move(onExpiry)})), timer_(std::move(ex)) {}

void HeadLimit::start(std::chrono::milliseconds limit) {
  if (started_ || st_->at != State::Waiting) return;
  started_ = true;
  timer_.expires_after(limit);
  timer_.async_wait([st = st_](const error_code& ec) {
    if (ec || st->at != State::Waiting) return;
    st->at = State::Expired;
    st->onExpiry();
  });
}

bool HeadLimit::arrive() {
  if (st_->at == State::Expired) return false;
  st_->at = State::Arrived;
  timer_.cancel();
  return true;
}

awaitable<void> Session::writeStatus(int status, std::string_view message) {
  std::string reply = statusReply(status, message);
  co_await writeAll(reply);
}

awaitable<void> Session::dialFailed(const Error& err) {
  if (err.is(errLocalRefused)) co_await writeStatus(403, errLocalRefused.text());
  else co_await writeStatus(502, Unreachable);
}

awaitable<void> Session::httpProxy() {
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

awaitable<void> Session::connect(const RequestHead& req) {
  auto hp = net::splitHostPort(req.target);
  if (!hp) {
    co_await writeStatus(400, BadAddress);
    co_return;
  }
  auto up = co_await dial(joinHostPort(hp->host, hp->port));
  if (!up) {
    co_await dialFailed(up.error());
    co_return;
  }
  if (!track(*up)) co_return;
  if (bool ok = co_await writeAll(Established); ok) co_await pipe(*up);
  dropUpstream();
}

// Where g++ 12 inlines Asio's coroutine frame allocation here (aligned_alloc, freed by the frame's own
// operator delete, its match), it takes the pair for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
awaitable<bool> Session::forward(const RequestHead& req, Framing body) {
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
  // connection: if the destination closes it just as it is taken, after the pool's look, the exchange
  // ends before any answer and the request goes again over a new one.
  AsyncConnPtr pooled = body.kind == Framing::None && idempotent(req.method) ? core_.pool.take(address) : nullptr;
  for (;;) {
    bool reused = pooled != nullptr;
    AsyncConnPtr up = std::move(pooled);
    if (!up) {
      auto d = co_await dial(address);
      if (!d) {
        co_await dialFailed(d.error());
        co_return false;
      }
      up = *d;
    }
    if (!track(up)) co_return false;

    // The answer is read while the body is still on its way: a destination may answer an upload
    // before it has read all of it, and then close or stop reading.
    Upload u(body);
    HeadLimit limit(sock_.get_executor(), [up] { up->close(); });
    co_await sendHead(*up, head, req.minor >= 1 && headerHasToken(req.headers, "Expect", "100-continue"), u);
    if (u.state == Upload::ClientGone) co_return false;
    if (u.state == Upload::Sending) startBody(up, u, limit);
    else limit.start(core_.limits.responseHeader);
    UpReader reader(up, exchangeBuf_);
    std::optional<ResponseHead> resp = co_await readResponseHead(reader, limit, req.minor);
    if (!resp) {
      dropUpstream();
      // Only a request without a body can go again, so no body is on its way. A silent destination
      // had its time, and an exchange ended on purpose (its client gone) is over: neither goes again.
      if (reused && reader.received == 0 && !limit.expired() && !closed_ && !relayOver_) continue;
      if (u.state != Upload::ClientGone) co_await writeStatus(502, Unreachable);
      co_await endUpload(u);
      co_return false;
    }
    // An answer before the request is all written. Of 300 or above it makes the rest of the body
    // useless, which is not sent (the rule curl follows going direct); below, the body goes on whole.
    // Neither connection serves again after it.
    const bool early = u.state != Upload::Sent;
    if (early && resp->status >= 300) u.stop = true;
    Relayed relayed = co_await relayResponse(reader, *resp, req, address, early);
    if (exchangeBuf_.cap > ExchangeSize) exchangeBuf_ = {};  // back from a long head or a fast body
    if (early) {
      if (!relayed.complete) u.stop = true;
      if (!u.stop) co_await upload_.join();
      // The answer is relayed: only now may the destination's side close, which can drop what it
      // sent and was not read.
      dropUpstream();
    }
    co_await endUpload(u);
    co_return relayed.keep;
  }
}
#pragma GCC diagnostic pop

bool Session::takeBody(Upload& u, std::string& out) {
  if (u.body.kind == Framing::Length) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(u.left, end_ - start_));
    out += buffered().substr(0, n);
    consume(n);
    u.left -= n;
    return u.left == 0;
  }
  if (u.body.kind != Framing::Chunked) return true;
  while (!u.dec.done() && !u.dec.failed()) {
    auto step = u.dec.step(buffered());
    if (!step.data.empty()) {
      out += chunkHeader(step.data.size());
      out += step.data;
      out += ChunkEnd;
    }
    consume(step.used);
    if (step.used == 0) break;
  }
  if (u.dec.failed()) {
    u.state = Upload::ClientGone;
    return false;
  }
  if (!u.dec.done()) return false;
  out += LastChunk;
  return true;
}

awaitable<void> Session::sendHead(AsyncConn& up, std::string out, bool expects, Upload& u) {
  bool whole = takeBody(u, out);
  if (u.state == Upload::ClientGone) co_return;
  if (auto w = co_await writeSite(up, out); !w) {
    u.state = Upload::UpstreamFailed;
    co_return;
  }
  if (whole) {
    u.state = Upload::Sent;
  } else if (expects) {
    // Before anything of the answer is read, so never behind a final answer.
    if (bool ok = co_await writeAll(Continue); !ok) u.state = Upload::ClientGone;
  }
}

void Session::startBody(AsyncConnPtr up, Upload& u, HeadLimit& limit) {
  // Once the body is on its way, the client may be watched beside an answer that came early.
  upload_.spawn(sock_.get_executor(), sendBody(std::move(up), u, limit), [this] { watchClient(); });
}

awaitable<void> Session::sendBody(AsyncConnPtr up, Upload& u, HeadLimit& limit) {
  std::string out;
  while (!u.stop) {
    bool more = co_await fill();
    if (u.stop) break;  // a client that ends its side now is no fault
    bool whole = more && takeBody(u, out);
    if (!more || u.state == Upload::ClientGone) {
      // The request cannot be completed: the exchange ends here, without an answer.
      u.state = Upload::ClientGone;
      dropUpstream();
      co_return;
    }
    if (!out.empty()) {
      auto w = co_await writeSite(*up, out);
      out.clear();
      if (!w) {
        // The destination's side is gone; what it may have answered is still read, within the limit.
        u.state = Upload::UpstreamFailed;
        limit.start(core_.limits.responseHeader);
        break;
      }
    }
    if (whole) {
      u.state = Upload::Sent;
      limit.start(core_.limits.responseHeader);
      co_return;
    }
  }
  // Stopped: what the client still sends is dropped until endUpload's deadline closes it.
  if (u.stop) co_await drain();
}

awaitable<void> Session::endUpload(Upload& u) {
  if (u.state == Upload::Sending || u.state == Upload::UpstreamFailed) {
    u.stop = true;
    dropUpstream();  // ends a write the destination does not take
    // The client's connection ends with this exchange: what it still sends is dropped (by the body's
    // task while it runs) within the drain limit.
    beginEnd();
  }
  co_await upload_.join();
}

awaitable<std::optional<ResponseHead>> Session::readResponseHead(UpReader& r, HeadLimit& limit, int minor) {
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
      // An interim answer the client did not ask for, as Early Hints, goes on ahead of the final one;
      // the site's 100 does not: the client has had the proxy's own, if it waited for one.
      if (head->status != 100 && minor >= 1) {
        removeHopHeaders(head->headers);
        std::string interim = responseHead("HTTP/1.1 ", *head, false) + "\r\n";
        if (bool ok = co_await writeAll(interim); !ok) {
          head.reset();
          break;
        }
      }
      head.reset();
      continue;
    }
    auto n = co_await r.fill();
    if (!n || *n == 0) break;
  }
  if (!limit.arrive()) head.reset();
  co_return head;
}

awaitable<Session::Relayed> Session::relayResponse(UpReader& r, ResponseHead& resp, const RequestHead& req,
                                                   const std::string& address, bool early) {
  auto framing = responseFraming(resp, req.method);
  if (!framing) {
    dropUpstream();
    co_await writeStatus(502, Unreachable);
    co_return Relayed{};
  }
  bool upstreamCloses = headerHasToken(resp.headers, "Connection", "close") ||
                        (resp.minor == 0 && !headerHasToken(resp.headers, "Connection", "keep-alive")) ||
                        framing->kind == Framing::UntilClose;
  bool keep = !early && req.minor >= 1 && !headerHasToken(req.headers, "Connection", "close") && !upstreamCloses;
  removeHopHeaders(resp.headers);

  // Towards the client a body of unknown length is chunked (HTTP/1.1) or ends with the connection.
  enum { NoBody, Length, Chunked, Raw } out = framing->kind == Framing::None     ? NoBody
                                              : framing->kind == Framing::Length ? Length
                                              : req.minor >= 1                   ? Chunked
                                                                                 : Raw;
  if (out == Raw) keep = false;
  std::string head = responseHead(req.minor >= 1 ? "HTTP/1.1 " : "HTTP/1.0 ", resp, out == Chunked || out == Raw);
  if (out == Chunked) head += "Transfer-Encoding: chunked\r\n";
  if (!keep) head += "Connection: close\r\n";
  head += "\r\n";

  bool complete = false;
  if (out == NoBody) {
    complete = co_await writeAll(head);
  } else {
    relaying_ = true;
    if (framing->kind == Framing::Length) complete = co_await copyLength(r, head, framing->length);
    else complete = co_await copyUnsized(r, head, framing->kind == Framing::Chunked, out == Chunked);
    co_await endWatch();
  }

  if (early) {
    // The caller ends it, once the upload has.
  } else if (complete && !upstreamCloses && r.data().empty() && !closed_) {
    core_.pool.put(address, std::move(up_));
    up_ = nullptr;
  } else {
    dropUpstream();
  }
  co_return Relayed{complete, complete && keep};
}

awaitable<bool> Session::copyLength(UpReader& r, std::string& head, uint64_t left) {
  std::string_view pending = head;
  for (;;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, r.data().size()));
    std::array<asio::const_buffer, 2> bufs{asio::buffer(pending), asio::buffer(r.data().data(), n)};
    if (!pending.empty() || n) {
      if (bool ok = co_await writeClient(bufs); !ok) co_return false;
    }
    pending = {};
    r.consume(n);
    left -= n;
    if (left == 0) co_return true;
    auto got = co_await r.fill(this);
    if (!got || *got == 0) co_return false;
  }
}

awaitable<bool> Session::copyUnsized(UpReader& r, std::string& head, bool chunkedIn, bool chunkedOut) {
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
      if (bool ok = co_await writeClient(bufs); !ok) co_return false;
    }
    pending = {};
    r.consume(used);
    if (ended) co_return true;
    if (used > 0 && !r.data().empty()) continue;
    auto got = co_await r.fill(this);
    if (!got) co_return false;
    if (*got == 0) {
      if (chunkedIn) co_return false;  // cut short
      if (chunkedOut) co_return co_await writeAll(LastChunk);
      co_return true;
    }
  }
}

}  // namespace tormel::proxy::detail
