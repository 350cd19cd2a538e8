// HTTP proxy requests: a CONNECT opens a tunnel to its destination; any other request is forwarded,
// over a pooled upstream connection when it may safely go twice, and its answer relayed back.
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

}  // namespace

// What the destination sends, buffered.
struct Session::UpReader {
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
    if (up.error().is(errLocalRefused)) co_await writeStatus(403, errLocalRefused.text());
    else co_await writeStatus(502, Unreachable);
    co_return;
  }
  if (!track(*up)) co_return;
  if (bool ok = co_await writeAll(Established); ok) co_await pipe(*up);
  dropUpstream();
}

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
    HeadLimit limit(sock_.get_executor(), [up] { up->close(); });
    std::optional<ResponseHead> resp;
    if (sent == Sent::Ok) {
      limit.start(core_.limits.responseHeader);
      resp = co_await readResponseHead(reader, limit);
    }
    if (!resp) {
      dropUpstream();
      // A silent destination had its time: it is not asked again.
      if (reused && reader.received == 0 && !limit.expired() && !closed_) continue;
      co_await writeStatus(502, Unreachable);
      co_return false;
    }
    bool keep = co_await relayResponse(reader, *resp, req, address);
    if (exchangeBuf_.cap > ExchangeSize) exchangeBuf_ = {};  // back from a long head
    co_return keep;
  }
}

awaitable<Session::Sent> Session::sendRequest(AsyncConn& up, const std::string& head, const RequestHead& req,
                                               Framing body) {
  std::string out = head;
  bool expects = req.minor >= 1 && headerHasToken(req.headers, "Expect", "100-continue");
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

awaitable<std::optional<ResponseHead>> Session::readResponseHead(UpReader& r, HeadLimit& limit) {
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
    if (!n || *n == 0) break;
  }
  if (!limit.arrive()) head.reset();
  co_return head;
}

awaitable<bool> Session::relayResponse(UpReader& r, ResponseHead& resp, const RequestHead& req,
                                       const std::string& address) {
  auto framing = responseFraming(resp, req.method);
  if (!framing) {
    dropUpstream();
    co_await writeStatus(502, Unreachable);
    co_return false;
  }
  bool upstreamCloses = headerHasToken(resp.headers, "Connection", "close") ||
                        (resp.minor == 0 && !headerHasToken(resp.headers, "Connection", "keep-alive")) ||
                        framing->kind == Framing::UntilClose;
  bool keep = req.minor >= 1 && !headerHasToken(req.headers, "Connection", "close") && !upstreamCloses;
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

awaitable<bool> Session::copyLength(UpReader& r, std::string& head, uint64_t left) {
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

}  // namespace tormel::proxy::detail
