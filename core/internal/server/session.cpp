// One connection, in phases, each with its deadline:
//   Idle    waiting for a request's first byte   header limit for a new connection, then the idle limit
//   Head    reading the request line and headers header limit from the first byte
//   Body    reading an authorised request's body body limit
//   Handle  the handler runs on a worker          handler limit
//   Write   sending the answer                    write limit
//   Stream  an event stream is open               none
//   Linger  closing without cutting the answer    a short grace
// A connection that has not yet sent an authorised request never outlives its untrusted limit. One read
// is pending at most: outside Idle, Head and Body it watches for the client leaving.
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "server/http_detail.h"

namespace tormel::server::detail {

namespace {

using namespace std::chrono_literals;

constexpr size_t kHeadLimit = 64 * 1024;     // request line and headers; also trailers and chunk lines
constexpr size_t kReadChunk = 16 * 1024;     // bytes asked for per read
constexpr size_t kBodyChunk = 64 * 1024;     // body storage grown per step
constexpr auto kLinger = 500ms;              // after a closing answer, time for the client to read it
constexpr size_t kLingerBytes = 1 << 20;     // and how much of its unread upload we swallow meanwhile

// A line of a chunked body ended by a bare line feed: never completed, so refused at once.
bool bareLineFeed(std::string_view s) {
  for (size_t at = s.find('\n'); at != std::string_view::npos; at = s.find('\n', at + 1))
    if (at == 0 || s[at - 1] != '\r') return true;
  return false;
}

// Only "chunked" is a transfer coding a request may use here; anything else could hide the body's end.
bool badFraming(const http::request_parser<http::buffer_body>::value_type& m) {
  size_t hosts = 0, codings = 0;
  bool chunkedOnly = true;
  for (const auto& f : m) {
    if (f.name() == http::field::host) ++hosts;
    if (f.name() == http::field::transfer_encoding) {
      ++codings;
      chunkedOnly = chunkedOnly && equalFoldAscii(f.value(), "chunked");
    }
  }
  return hosts > 1 || codings > 1 || (codings == 1 && !chunkedOnly);
}

// The handler's answer; a throw is logged and answers 500.
Reply runHandler(const Handler& handler, Request& req, const std::string& remote) {
  try {
    return handler(req);
  } catch (const std::exception& e) {
    logLine("http: exception serving " + remote + ": " + e.what());
  } catch (...) {
    logLine("http: exception serving " + remote + ": unknown exception");
  }
  return plainAnswer(500, "Internal Server Error\n");
}

}  // namespace

Session::Session(Hub& hub, Socket socket, Clock::time_point accepted)
    : hub_(hub),
      strand_(socket.get_executor()),
      socket_(std::move(socket)),
      fd_(socket_.native_handle()),
      timer_(strand_),
      tick_(strand_),
      untrustedUntil_(accepted + hub.opts.untrustedTimeout) {
  buffer_.max_size(kHeadLimit);
}

Session::~Session() {
  if (stream_) callClose(*stream_);
}

bool Session::unread() const {
  int n = 0;
  return ::ioctl(fd_, FIONREAD, &n) == 0 && n > 0;
}

// Asked of the system once, when a request is handled or a log line needs them: most connections of a
// flood never are.
const Session::Ends& Session::ends() {
  if (!ends_) {
    Ends e;
    error_code ec;
    if (auto ep = socket_.local_endpoint(ec); !ec) e.local = {ep.address().to_string(), ep.port()};
    auto ep = socket_.remote_endpoint(ec);
    if (!ec) e.remote = {ep.address().to_string(), ep.port()};
    e.text = ec ? "?" : addrText(ep.address(), ep.port());
    ends_ = std::move(e);
  }
  return *ends_;
}

void Session::run() {
  if (phase_ == Phase::Closed) return;
  // A new connection has the header limit from its accept to send its first request.
  deadline(hub_.opts.headerTimeout);
  read();
}

void Session::drain() {
  if (phase_ == Phase::Idle) close();
}

void Session::giveWay() {
  if (phase_ == Phase::Idle || phase_ == Phase::Stream) return close();
  leaving_ = true;
}

void Session::pushOut() {
  if (phase_ == Phase::Closed) return;
  error_code ig;
  socket_.set_option(asio::socket_base::linger(true, 0), ig);
  close();
}

void Session::close() {
  if (phase_ == Phase::Closed) return;
  phase_ = Phase::Closed;
  auto self = shared_from_this();
  // Out of the hub before its socket closes: while it holds a place, another thread may ask unread().
  hub_.remove(this);
  error_code ig;
  timer_.cancel();
  tick_.cancel();
  socket_.close(ig);
  if (cancel_) (*cancel_)();
  connCancel_();
  if (stream_) {
    Stream s = std::move(*stream_);
    stream_.reset();
    callClose(s);
  }
  pending_.clear();
}

// ---------------------------------------------------------------- deadlines

// A pending wait is moved only to an earlier deadline; a later one is taken up when the wait ends, so
// the phases of a request on a kept-alive connection touch the timer no more.
void Session::deadline(std::optional<std::chrono::milliseconds> in) {
  deadline_ = in ? Clock::now() + *in : Clock::time_point::max();
  if (!trusted_) deadline_ = std::min(deadline_, untrustedUntil_);
  if (deadline_ == Clock::time_point::max() || (timing_ && timer_.expiry() <= deadline_)) return;
  armDeadline();
}

void Session::armDeadline() {
  timer_.expires_at(deadline_);  // a pending wait ends as aborted
  timer_.async_wait(beast::bind_front_handler(&Session::onDeadline, shared_from_this()));
  timing_ = true;
}

void Session::onDeadline(error_code ec) {
  if (ec == asio::error::operation_aborted) return;  // an earlier wait replaced it, or the connection closed
  timing_ = false;
  if (phase_ == Phase::Closed || deadline_ == Clock::time_point::max()) return;
  if (deadline_ > Clock::now()) return armDeadline();
  if (phase_ == Phase::Write) {
    // The client does not take its answer: reset, rather than leave the rest queued behind a close.
    error_code ig;
    socket_.set_option(asio::socket_base::linger(true, 0), ig);
  }
  close();
}

// ---------------------------------------------------------------- reading a request

// Idle, Head and Body read straight into the parse buffer. The other phases watch through a small
// buffer of their own, because the parse buffer may be consumed under a read they leave pending:
// what they read is kept for the next request (Handle, Write) or thrown away (Stream, Linger).
void Session::read() {
  if (reading_ || phase_ == Phase::Closed) return;
  if (!trusted_) {
    if (phase_ == Phase::Idle || phase_ == Phase::Head) return readUntrusted();
    // While it is answered it reads nothing: what it sends meanwhile stays in the kernel, where it
    // counts as unread, and no read of it can be under way once it waits again.
    if (phase_ == Phase::Handle || phase_ == Phase::Write) return;
  }
  size_t room = buffer_.max_size() - buffer_.size();
  direct_ = phase_ == Phase::Idle || phase_ == Phase::Head || phase_ == Phase::Body;
  if (direct_) {
    if (room == 0) return refuse(431, "431 Request Header Fields Too Large");
    reading_ = true;
    socket_.async_read_some(buffer_.prepare(std::min(room, kReadChunk)),
                            beast::bind_front_handler(&Session::onRead, shared_from_this()));
    return;
  }
  // A pipelined request that fills the buffer waits until this one is answered.
  bool keeps = phase_ == Phase::Handle || phase_ == Phase::Write;
  if (keeps && room < watch_.size()) return;
  reading_ = true;
  socket_.async_read_some(asio::buffer(watch_), beast::bind_front_handler(&Session::onRead, shared_from_this()));
}

// A connection without proof reads on its strand only what has arrived, and waits for more with its
// bytes left in the kernel: there, whoever chooses who gives way sees them (unread()). It takes memory
// only for what it sent.
void Session::readUntrusted() {
  size_t room = buffer_.max_size() - buffer_.size();
  if (room == 0) return refuse(431, "431 Request Header Fields Too Large");
  std::array<char, kReadChunk> chunk;
  ssize_t n;
  do {
    n = ::recv(fd_, chunk.data(), std::min(room, chunk.size()), MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    if (!hub_.waiting(this)) return pushOut();  // the places were beyond their limit, and it was the oldest
    reading_ = true;
    socket_.async_wait(tcp::socket::wait_read, beast::bind_front_handler(&Session::onReadable, shared_from_this()));
    return;
  }
  error_code ec;
  if (n > 0) {
    std::memcpy(buffer_.prepare(size_t(n)).data(), chunk.data(), size_t(n));
  } else {
    ec = n == 0 ? error_code(asio::error::eof) : error_code(errno, asio::error::get_system_category());
    n = 0;
  }
  direct_ = true;
  onRead(ec, size_t(n));
}

void Session::onReadable(error_code ec) {
  reading_ = false;
  if (phase_ == Phase::Closed) return;
  if (!hub_.reading(this)) return pushOut();  // its place went to a newcomer meanwhile
  if (ec) return close();
  readUntrusted();
}

void Session::onRead(error_code ec, size_t n) {
  reading_ = false;
  if (phase_ == Phase::Closed) return;
  if (direct_) {
    buffer_.commit(n);
  } else if (n > 0 && phase_ != Phase::Stream && phase_ != Phase::Linger) {
    auto to = buffer_.prepare(n);
    std::memcpy(to.data(), watch_.data(), n);
    buffer_.commit(n);
  }
  switch (phase_) {
    case Phase::Idle:
      if (ec) return close();
      phase_ = Phase::Head;
      if (served_) deadline(hub_.opts.headerTimeout);  // a kept-alive connection: from the first byte
      return parseHead();
    case Phase::Head:
      if (ec) return close();
      return parseHead();
    case Phase::Body:
      if (ec) return close();
      return parseBody();
    case Phase::Handle:
    case Phase::Write:
      if (ec) {
        // The client left (or half-closed): the request's context ends, the answer still goes out.
        peerGone_ = true;
        keepAlive_ = false;
        if (cancel_) (*cancel_)();
        return;
      }
      return read();
    case Phase::Stream:
      if (ec) return close();
      return read();
    case Phase::Linger:
      lingered_ += n;
      if (ec || lingered_ > kLingerBytes) return close();
      return read();
    case Phase::Closed:
      return;
  }
}

void Session::parseHead() {
  if (!parser_) {
    parser_.emplace();
    parser_->header_limit(kHeadLimit);
    parser_->body_limit(boost::none);
  }
  error_code ec;
  try {
    buffer_.consume(parser_->put(buffer_.data(), ec));
  } catch (const std::length_error&) {  // a field too long for Beast's own tables
    ec = http::error::header_limit;
  }
  if (ec == http::error::need_more) return read();
  if (ec == http::error::header_limit) return refuse(431, "431 Request Header Fields Too Large");
  if (ec) return refuse(400, "400 Bad Request");
  onHead();
}

void Session::onHead() {
  auto& m = parser_->get();
  auto req = std::make_shared<Request>();
  req->method = std::string(m.method_string());
  req->target = std::string(m.target());
  std::optional<std::string> authority;
  splitTarget(req->target, req->path, authority);
  for (const auto& f : m) req->headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  req->host = authority ? *authority : std::string(req->header("Host"));
  req_ = std::move(req);
  version_ = m.version();
  keepAlive_ = m.keep_alive();
  peerGone_ = false;
  if (badFraming(m)) return refuse(400, "400 Bad Request");

  Admission a;
  if (hub_.guard) {
    try {
      a = hub_.guard(*req_);
    } catch (const std::exception& e) {
      logLine("http: guard failed for " + ends().text + ": " + e.what());
      return refuse(500, "Internal Server Error\n");
    }
  } else {
    a.authorised = true;
  }
  extra_ = std::move(a.headers);
  quick_ = a.quick;
  if (a.authorised && !trusted_) {
    trusted_ = true;
    hub_.trust(this);
  }
  bool body = !parser_->is_done();
  if (a.answer) {
    // Answered from the head: the body is never read, and a refusal ends the connection.
    if (body || a.answer->status >= 400) keepAlive_ = false;
    return answer(std::move(*a.answer));
  }
  if (!body) return dispatch();
  if (!a.authorised) {
    keepAlive_ = false;  // served without its body, which stays unread
    return dispatch();
  }
  phase_ = Phase::Body;
  deadline(hub_.opts.bodyTimeout);
  parser_->eager(true);
  if (auto cl = parser_->content_length()) req_->body.reserve(std::min<uint64_t>(*cl, hub_.opts.bodyLimit + 1));
  if (version_ >= 11 && equalFoldAscii(m[http::field::expect], "100-continue")) {
    noDelay();
    out_ = "HTTP/1.1 100 Continue\r\n\r\n";
    writing_ = true;
    asio::async_write(socket_, asio::buffer(out_), [self = shared_from_this()](error_code ec, size_t) {
      self->writing_ = false;
      if (self->phase_ == Phase::Closed) return;
      if (ec) return self->close();
      self->parseBody();
    });
    return;
  }
  parseBody();
}

// Takes the body out of the buffer into the request, one step at a time, and stops one byte past the
// limit: the request then goes on with the first limit bytes and the rest is never read.
void Session::parseBody() {
  auto& body = req_->body;
  const size_t limit = hub_.opts.bodyLimit;
  for (;;) {
    if (body.size() > limit) {
      body.resize(limit);
      req_->bodyTruncated = true;
      if (!parser_->is_done()) keepAlive_ = false;
      return dispatch();
    }
    if (parser_->is_done()) return dispatch();
    if (buffer_.size() == 0) return read();
    size_t old = body.size(), want = std::min(limit + 1 - old, kBodyChunk);
    body.resize(old + want);
    auto& bb = parser_->get().body();
    bb.data = body.data() + old;
    bb.size = want;
    bb.more = true;
    error_code ec;
    buffer_.consume(parser_->put(buffer_.data(), ec));
    body.resize(old + want - bb.size);
    if (ec == http::error::need_buffer) continue;
    if (ec == http::error::need_more) {
      // What is left is an unfinished chunk line or trailer; one that can never end is refused now.
      std::string_view rest(static_cast<const char*>(buffer_.data().data()), buffer_.size());
      if (bareLineFeed(rest)) return refuse(400, "400 Bad Request");
      return read();
    }
    if (ec) return refuse(400, "400 Bad Request");
  }
}

// ---------------------------------------------------------------- handling

// Runs a quick handler here; hands any other to a worker thread and watches the socket meanwhile.
void Session::dispatch() {
  parser_.reset();
  phase_ = Phase::Handle;
  // Each request's context is a child of the connection's, so the server's own context is touched once
  // per connection rather than by every request from every thread.
  if (!connCtx_) std::tie(connCtx_, connCancel_) = withCancel(hub_.root());
  auto [ctx, cancel] = withCancel(*connCtx_);
  req_->ctx = ctx;
  req_->local = ends().local;
  req_->remote = ends().remote;
  cancel_ = cancel;
  if (quick_) return onReply(runHandler(*hub_.handler, *req_, ends().text));
  deadline(hub_.opts.handlerTimeout);
  read();
  hub_.pool->submit([handler = hub_.handler, gate = hub_.gate, weak = weak_from_this(), req = req_,
                     remote = ends().text]() mutable {
    Reply reply = runHandler(*handler, *req, remote);
    req.reset();
    auto shared = std::make_shared<Reply>(std::move(reply));
    bool delivered = false;
    {
      std::lock_guard lk(gate->mu);
      if (gate->open) {
        if (auto s = weak.lock()) {
          asio::post(s->strand(), [s, shared] { s->onReply(std::move(*shared)); });
          delivered = true;
        }
      }
    }
    if (!delivered)
      if (auto* st = std::get_if<Stream>(shared.get())) callClose(*st);
  });
}

// A handler's answer, back on the strand.
void Session::onReply(Reply reply) {
  if (phase_ != Phase::Handle) {
    if (auto* s = std::get_if<Stream>(&reply)) callClose(*s);
    return;
  }
  if (auto* s = std::get_if<Stream>(&reply)) return startStream(std::move(*s));  // lasts as long as the stream
  if (cancel_) {
    (*cancel_)();
    cancel_.reset();
  }
  answer(std::move(std::get<Response>(reply)));
}

// ---------------------------------------------------------------- answering

void Session::refuse(int status, std::string text) {
  keepAlive_ = false;
  answer(plainAnswer(status, std::move(text)));
}

// Set before the first answer rather than at accept: a connection that is never answered spares the call.
void Session::noDelay() {
  if (noDelay_) return;
  noDelay_ = true;
  error_code ig;
  socket_.set_option(tcp::no_delay(true), ig);
}

void Session::answer(Response r) {
  noDelay();
  phase_ = Phase::Write;
  deadline(hub_.opts.writeTimeout);
  if (r.status < 100 || r.status > 999) {
    logLine("http: invalid status " + std::to_string(r.status) + " from handler");
    r = plainAnswer(500, "Internal Server Error\n");
  }
  r.headers.insert(r.headers.begin(), extra_.begin(), extra_.end());
  bool close = !keepAlive_ || leaving_ || peerGone_ || hub_.draining() || asksToClose(r.headers);
  out_ = headText(r, version_, close, false, false);
  if (bodyAllowed(r.status)) out_ += r.body;
  asio::async_write(socket_, asio::buffer(out_), beast::bind_front_handler(&Session::onWritten, shared_from_this(), close));
}

void Session::onWritten(bool close, error_code ec, size_t) {
  if (phase_ == Phase::Closed) return;
  std::string().swap(out_);
  if (ec || peerGone_) return this->close();
  if (close || leaving_ || hub_.draining()) return linger();
  next();
}

// Between two requests: the next one may already be buffered, else it waits for the idle limit.
void Session::next() {
  phase_ = Phase::Idle;
  served_ = true;
  if (trusted_ && !kept_) {
    kept_ = true;
    hub_.kept(this);
  }
  req_.reset();
  parser_.reset();
  extra_.clear();
  if (buffer_.size() > 0) {
    phase_ = Phase::Head;
    deadline(hub_.opts.headerTimeout);
    return parseHead();
  }
  deadline(hub_.opts.idleTimeout);
  read();
}

// Closes after an answer without cutting it off: stop sending, swallow what the client still uploads
// for a short while (bounded), then close.
void Session::linger() {
  phase_ = Phase::Linger;
  if (!trusted_) hub_.done(this);
  error_code ig;
  socket_.shutdown(tcp::socket::shutdown_send, ig);
  lingered_ = 0;
  deadline(std::chrono::duration_cast<std::chrono::milliseconds>(kLinger));
  read();
}

// ---------------------------------------------------------------- streams

void Session::startStream(Stream s) {
  noDelay();
  stream_ = std::move(s);
  phase_ = Phase::Stream;
  if (peerGone_) return close();
  // A stream reads nothing more: its request and parse buffer go, which keeps thousands of streams small.
  req_.reset();
  buffer_.clear();
  buffer_.shrink_to_fit();
  deadline(std::nullopt);
  if (trusted_) hub_.streaming(this);
  leaving_ = false;  // it left the line it was asked to make room in
  chunked_ = version_ >= 11;
  auto& head = stream_->head;
  head.headers.insert(head.headers.begin(), extra_.begin(), extra_.end());
  bool close = !keepAlive_ || !chunked_ || asksToClose(head.headers);
  out_ = headText(head, version_, close, true, chunked_);
  writing_ = true;
  // Opened before the head leaves: a client that has the head misses nothing sent after it. What the
  // source has at once is pulled once the head is out.
  if (stream_->open && !guarded("open", [&] { stream_->open(makeWake()); })) return;
  armTick(Clock::now());
  asio::async_write(socket_, asio::buffer(out_), beast::bind_front_handler(&Session::onStreamWritten, shared_from_this()));
  read();
}

void Session::onStreamWritten(error_code ec, size_t) {
  writing_ = false;
  if (phase_ != Phase::Stream) return;
  if (ec) return close();
  if (pullWanted_) {
    pullWanted_ = false;
    if (!pull()) return;
  }
  flush();
}

std::function<void()> Session::makeWake() {
  return [gate = hub_.gate, weak = weak_from_this(), flag = woken_] {
    if (flag->exchange(true)) return;  // a pull is already on its way
    std::lock_guard lk(gate->mu);
    if (!gate->open) return;
    if (auto s = weak.lock()) asio::post(s->strand(), [s] { s->onWake(); });
  };
}

void Session::onWake() {
  if (phase_ != Phase::Stream) return;
  woken_->store(false);
  if (writing_) {
    // Pull once the client has taken what is in flight, so a slow reader holds back the source.
    pullWanted_ = true;
    return;
  }
  if (pull()) flush();
}

bool Session::pull() {
  return !stream_->pull || guarded("pull", [&] { stream_->pull(pending_); });
}

// Runs one of the stream's callbacks; a throw ends the stream. True when the stream goes on.
template <class F>
bool Session::guarded(const char* what, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    logLine("http: stream " + std::string(what) + " failed for " + ends().text + ": " + e.what());
    close();
  } catch (...) {
    logLine("http: stream " + std::string(what) + " failed for " + ends().text + ": unknown exception");
    close();
  }
  return phase_ == Phase::Stream;
}

void Session::armTick(Clock::time_point from) {
  auto every = stream_->tickEvery;
  if (every <= 0ms || !stream_->tick) return;
  tickAt_ = from + every;
  tick_.expires_at(tickAt_);
  tick_.async_wait([self = shared_from_this()](error_code ec) {
    if (ec || self->phase_ != Phase::Stream) return;
    if (!self->guarded("tick", [&] { self->stream_->tick(self->pending_); })) return;
    self->flush();
    auto now = Clock::now();
    self->armTick(self->tickAt_ + self->stream_->tickEvery > now ? self->tickAt_ : now);
  });
}

void Session::flush() {
  if (writing_ || pending_.empty() || phase_ != Phase::Stream) return;
  if (chunked_) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", pending_.size());
    out_ = size;
    out_ += pending_;
    out_ += "\r\n";
    pending_.clear();
  } else {
    out_.swap(pending_);
    pending_.clear();
  }
  writing_ = true;
  asio::async_write(socket_, asio::buffer(out_), beast::bind_front_handler(&Session::onStreamWritten, shared_from_this()));
}

void Session::callClose(Stream& s) {
  auto close = std::move(s.close);
  s = Stream{};
  if (!close) return;
  try {
    close();
  } catch (const std::exception& e) {
    logLine(std::string("http: stream close failed: ") + e.what());
  } catch (...) {
    logLine("http: stream close failed");
  }
}

}  // namespace tormel::server::detail
