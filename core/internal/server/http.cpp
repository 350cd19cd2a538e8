#include "server/http.h"

#include "base/log.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

namespace tormel::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

namespace {

constexpr int kIoThreads = 2;
constexpr uint32_t kHeaderLimit = 1 << 20;      // request line and headers together
constexpr size_t kReadChunk = 64 * 1024;        // body bytes asked for per read
constexpr size_t kWatchChunk = 16 * 1024;       // read while a handler runs or a stream is open
constexpr auto kLinger = 500ms;                 // after a closing answer, time for the client to read it
constexpr size_t kLingerBytes = 4 << 20;        // and how much of its unread upload we swallow meanwhile
constexpr auto kWorkerIdle = 30s;               // an idle handler thread ends after this
constexpr auto kHandlerWait = 5s;               // at destruction, how long running handlers may take
constexpr auto kIoDrainWait = 2s;               // at destruction, how long the I/O threads may take

using Strand = asio::strand<asio::io_context::executor_type>;
using Socket = tcp::socket::rebind_executor<Strand>::other;
using Timer = asio::steady_timer::rebind_executor<Strand>::other;
using Acceptor = tcp::acceptor::rebind_executor<Strand>::other;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// The system's text for an error, in the lower-case form Go prints ("address already in use").
std::string osText(const error_code& ec) {
  std::string s = ec.message();
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z')) s[0] = lower(s[0]);
  return s;
}

void setCloseOnExec(int fd) {
  if (fd >= 0) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

std::string httpDate() {
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string reasonFor(int status) {
  std::string_view r = http::obsolete_reason(static_cast<http::status>(status));
  if (r.empty() || r.front() == '<') return "status code " + std::to_string(status);
  return std::string(r);
}

bool bodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

bool tokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool validName(std::string_view n) { return !n.empty() && std::all_of(n.begin(), n.end(), tokenChar); }

// Whether a comma-separated header value holds `token` (case-insensitive).
bool hasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view part = value.substr(0, comma);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (iequals(part, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

bool asksToClose(const Headers& headers) {
  for (const auto& [k, v] : headers)
    if (iequals(k, "Connection") && hasToken(v, "close")) return true;
  return false;
}

// Status line and headers of an answer. The server owns framing: the handler's Content-Length and
// Transfer-Encoding are dropped, and its Connection header gives way when the connection closes.
std::string headText(const Response& r, unsigned version, bool close, bool stream, bool chunked) {
  int status = r.status;
  std::string s;
  s.reserve(256);
  s += version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  s += std::to_string(status) + " " + reasonFor(status) + "\r\n";
  bool hasDate = false, hasConnection = false;
  for (const auto& [k, v] : r.headers) {
    if (!validName(k) || iequals(k, "Content-Length") || iequals(k, "Transfer-Encoding")) continue;
    if (iequals(k, "Connection")) {
      if (close) continue;
      hasConnection = true;
    }
    if (iequals(k, "Date")) hasDate = true;
    s += k;
    s += ": ";
    for (char c : v) s += (c == '\r' || c == '\n') ? ' ' : c;
    s += "\r\n";
  }
  if (!hasDate) s += "Date: " + httpDate() + "\r\n";
  if (stream) {
    if (chunked) s += "Transfer-Encoding: chunked\r\n";
  } else if (bodyAllowed(status)) {
    s += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  }
  if (close)
    s += "Connection: close\r\n";
  else if (version < 11 && !hasConnection)
    s += "Connection: keep-alive\r\n";
  s += "\r\n";
  return s;
}

Response plainAnswer(int status, std::string text) {
  return Response{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(text)};
}

bool isParseError(const error_code& ec) {
  static const auto& httpCategory = http::make_error_code(http::error::bad_method).category();
  return ec.category() == httpCategory && ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// Go's notion of an accept failure worth retrying.
bool temporaryAcceptError(const error_code& ec) {
  if (ec.category() != asio::error::get_system_category()) return false;
  switch (ec.value()) {
    case EINTR: case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNRESET:
    case ECONNABORTED: case EAGAIN: case ETIMEDOUT: case EPROTO: case EPERM:
      return true;
    default:
      return false;
  }
}

// Go's net.SplitHostPort; returns the error text, or nothing.
std::optional<std::string> splitHostPort(const std::string& a, std::string& host, std::string& port) {
  const char* missing = "missing port in address";
  const char* tooMany = "too many colons in address";
  size_t last = a.rfind(':');
  if (last == std::string::npos) return missing;
  size_t j = 0, k = 0;
  if (!a.empty() && a[0] == '[') {
    size_t end = a.find(']');
    if (end == std::string::npos) return std::string("missing ']' in address");
    if (end + 1 == a.size()) return missing;
    if (end + 1 != last) return a[end + 1] == ':' ? tooMany : missing;
    host = a.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = a.substr(0, last);
    if (host.find(':') != std::string::npos) return tooMany;
  }
  if (a.find('[', j) != std::string::npos) return std::string("unexpected '[' in address");
  if (a.find(']', k) != std::string::npos) return std::string("unexpected ']' in address");
  port = a.substr(last + 1);
  return std::nullopt;
}

std::optional<uint16_t> parsePort(const std::string& p) {
  if (p.empty() || p.size() > 5 || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  unsigned long v = std::stoul(p);
  if (v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

// How Go prints a TCP address: "1.2.3.4:80", "[::1]:80", ":80" for the wildcard.
std::string addrText(const std::optional<asio::ip::address>& ip, uint16_t port) {
  if (!ip) return ":" + std::to_string(port);
  if (ip->is_v6()) return "[" + ip->to_string() + "]:" + std::to_string(port);
  return ip->to_string() + ":" + std::to_string(port);
}

// Worker threads for handlers: grows when every thread is busy, and a thread that stays idle ends.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  void submit(std::function<void()> job) {
    std::vector<std::thread> ended;
    {
      std::lock_guard lk(mu_);
      ended.swap(ended_);
      jobs_.push_back(std::move(job));
      if (waiting_ >= jobs_.size()) {
        cv_.notify_one();
      } else {
        std::thread t([self = shared_from_this()] { self->loop(); });
        auto id = t.get_id();
        threads_.emplace(id, Worker{std::move(t), false});
      }
    }
    for (auto& t : ended) t.join();
  }

  // Lets queued and running jobs finish for at most `bound`; joins every thread that is done and
  // leaves a handler that is still running to finish on its own (it keeps what it needs alive).
  void stop(std::chrono::milliseconds bound) {
    std::vector<std::thread> join;
    std::deque<std::function<void()>> dropped;  // never started, so nothing waits for them
    size_t left = 0;
    {
      std::unique_lock lk(mu_);
      stopping_ = true;
      cv_.notify_all();
      drained_.wait_for(lk, bound, [&] { return busy_ == 0 && jobs_.empty(); });
      dropped.swap(jobs_);
      join.swap(ended_);
      for (auto& [id, w] : threads_) {
        if (w.busy) {
          w.thread.detach();
          ++left;
        } else {
          join.push_back(std::move(w.thread));
        }
      }
      threads_.clear();
    }
    if (left) logLine("http: " + std::to_string(left) + " handler(s) still running at shut-down");
    for (auto& t : join) t.join();
  }

 private:
  struct Worker {
    std::thread thread;
    bool busy;
  };

  void loop() {
    std::unique_lock lk(mu_);
    auto id = std::this_thread::get_id();
    for (;;) {
      if (!jobs_.empty()) {
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        setBusy(id, true);
        ++busy_;
        lk.unlock();
        try {
          job();
        } catch (...) {
        }
        job = nullptr;
        lk.lock();
        setBusy(id, false);
        if (--busy_ == 0 && jobs_.empty()) drained_.notify_all();
        continue;
      }
      if (stopping_) break;
      ++waiting_;
      bool woke = cv_.wait_for(lk, kWorkerIdle, [&] { return !jobs_.empty() || stopping_; });
      --waiting_;
      if (!woke) break;
    }
    auto it = threads_.find(id);
    if (it != threads_.end()) {
      ended_.push_back(std::move(it->second.thread));
      threads_.erase(it);
    }
  }

  void setBusy(std::thread::id id, bool b) {
    auto it = threads_.find(id);
    if (it != threads_.end()) it->second.busy = b;
  }

  std::mutex mu_;
  std::condition_variable cv_, drained_;
  std::deque<std::function<void()>> jobs_;
  std::map<std::thread::id, Worker> threads_;
  std::vector<std::thread> ended_;
  size_t waiting_ = 0;
  size_t busy_ = 0;
  bool stopping_ = false;
};

// Open while the I/O threads accept work; threads outside them post only through it.
struct Gate {
  std::mutex mu;
  bool open = true;
};

class Conn;

class Core {
 public:
  Core(Handler h, HttpOptions o);
  ~Core();

  Status listen(const std::string& address);
  Status serve();
  void shutdown(std::chrono::milliseconds grace);
  uint16_t port() const { return port_.load(); }

  const HttpOptions& opts() const { return opts_; }
  bool draining() const { return draining_.load(); }
  const Context& root() const { return root_; }
  const std::shared_ptr<const Handler>& handler() const { return handler_; }
  const std::shared_ptr<Gate>& gate() const { return gate_; }
  Pool& pool() { return *pool_; }
  void unregister(Conn* c);

 private:
  void acceptNext();
  void onAccept(const error_code& ec, Socket sock);
  void stopAll();
  std::vector<std::shared_ptr<Conn>> snapshot();

  // Declared first so that it is destroyed last: everything below may hold its executors.
  asio::io_context ioc_{kIoThreads};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  Strand ctl_;  // the acceptor and the server's timers
  Acceptor acceptor_;
  Timer backoff_;
  Timer grace_;
  std::chrono::milliseconds backoffDelay_{0};

  std::shared_ptr<const Handler> handler_;
  HttpOptions opts_;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::shared_ptr<Pool> pool_ = std::make_shared<Pool>();
  Context root_ = Context::background();
  Canceler rootCancel_;
  std::atomic<bool> draining_{false};
  std::atomic<uint16_t> port_{0};
  std::string listenText_;

  std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  bool listening_ = false;
  bool serving_ = false;
  bool shut_ = false;
  Error acceptErr_;
  std::optional<SteadyClock::time_point> graceAt_;

  std::mutex regMu_;  // guards conns_ and the transitions of draining_
  std::unordered_map<Conn*, std::shared_ptr<Conn>> conns_;

  std::mutex ioMu_;
  std::condition_variable ioCv_;
  int ioRunning_ = 0;
  std::vector<std::thread> io_;

};

// One client connection. Everything runs on its strand.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Core& core, Socket sock)
      : core_(core),
        strand_(sock.get_executor()),
        sock_(std::move(sock)),
        timer_(strand_),
        tick_(strand_),
        wakeFlag_(std::make_shared<std::atomic<bool>>(false)) {}

  ~Conn() {
    if (stream_) callClose(*stream_);
  }

  const Strand& strand() const { return strand_; }

  void start() {
    if (st_ == St::Closed) return;
    error_code ec;
    sock_.set_option(tcp::no_delay(true), ec);
    auto ep = sock_.remote_endpoint(ec);
    if (!ec) remote_ = addrText(ep.address(), ep.port());
    armHeaderTimer();
    waitRequest();
  }

  // The server stopped accepting: a connection between requests goes now.
  void onShutdown() {
    if (st_ == St::Idle) closeConn();
  }

  void closeConn() {
    if (st_ == St::Closed) return;
    st_ = St::Closed;
    ++timerGen_;
    error_code ig;
    timer_.cancel();
    tick_.cancel();
    sock_.close(ig);
    if (reqCancel_) (*reqCancel_)();
    if (!handlerRunning_) reqCancel_.reset();
    if (stream_) {
      Stream s = std::move(*stream_);
      stream_.reset();
      callClose(s);
    }
    pending_.clear();
    if (!handlerRunning_) core_.unregister(this);
  }

  // A handler's answer, back on the strand.
  void onReply(Reply reply) {
    handlerRunning_ = false;
    auto* stream = std::get_if<Stream>(&reply);
    if (st_ == St::Closed) {
      reqCancel_.reset();
      if (stream) callClose(*stream);
      core_.unregister(this);
      return;
    }
    if (stream) {
      startStream(std::move(*stream));  // the request lasts as long as the stream
      return;
    }
    if (reqCancel_) {
      (*reqCancel_)();
      reqCancel_.reset();
    }
    writeResponse(std::move(std::get<Response>(reply)));
  }

 private:
  enum class St { Idle, Reading, Handling, Writing, Streaming, Closing, Closed };

  void armHeaderTimer() {
    if (core_.opts().headerTimeout <= 0ms) return;
    timerArmed_ = true;
    auto gen = ++timerGen_;
    timer_.expires_after(core_.opts().headerTimeout);
    timer_.async_wait([self = shared_from_this(), gen](error_code ec) {
      if (ec || gen != self->timerGen_ || self->st_ == St::Closed) return;
      self->closeConn();
    });
  }

  void disarmTimer() {
    timerArmed_ = false;
    ++timerGen_;
    timer_.cancel();
  }

  // Between requests: the header time limit starts with the first byte of the next one.
  void waitRequest() {
    st_ = St::Idle;
    if (core_.draining()) {
      closeConn();
      return;
    }
    if (buf_.size() > 0) {
      readHeader();
      return;
    }
    sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
      if (self->st_ == St::Closed) return;
      if (ec) {
        self->closeConn();
        return;
      }
      self->readHeader();
    });
  }

  void readHeader() {
    st_ = St::Reading;
    if (!timerArmed_) armHeaderTimer();
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(boost::none);
    http::async_read_header(sock_, buf_, *parser_,
                            [self = shared_from_this()](error_code ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(error_code ec) {
    if (st_ == St::Closed) return;
    disarmTimer();
    if (ec) {
      if (ec == http::error::header_limit)
        replyError(431, "431 Request Header Fields Too Large");
      else if (isParseError(ec))
        replyError(400, "400 Bad Request");
      else
        closeConn();
      return;
    }
    auto& m = parser_->get();
    req_ = std::make_shared<Request>(Request{.ctx = Context::background()});
    req_->method = std::string(m.method_string());
    req_->target = std::string(m.target());
    req_->path = req_->target.substr(0, req_->target.find('?'));
    for (const auto& f : m) req_->headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    version_ = m.version();
    keepAlive_ = m.keep_alive();
    peerGone_ = false;
    if (auto cl = parser_->content_length()) req_->body.reserve(std::min<uint64_t>(*cl, limit() + 1));
    if (!parser_->is_done() && version_ >= 11 && iequals(m[http::field::expect], "100-continue")) {
      out_ = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(sock_, asio::buffer(out_), [self = shared_from_this()](error_code ec, size_t) {
        if (self->st_ == St::Closed) return;
        if (ec) {
          self->closeConn();
          return;
        }
        self->readBody();
      });
      return;
    }
    readBody();
  }

  size_t limit() const { return std::min(core_.opts().bodyLimit, SIZE_MAX - 1); }

  // Reads the body into the request, one chunk at a time, stopping once it holds more than the limit.
  void readBody() {
    if (parser_->is_done()) {
      dispatch();
      return;
    }
    auto& body = req_->body;
    size_t old = body.size();
    size_t want = std::min(limit() + 1 - old, kReadChunk);
    body.resize(old + want);
    auto& bb = parser_->get().body();
    bb.data = body.data() + old;
    bb.size = want;
    bb.more = true;
    http::async_read(sock_, buf_, *parser_, [self = shared_from_this(), old, want](error_code ec, size_t) {
      self->onBody(ec, old, want);
    });
  }

  void onBody(error_code ec, size_t old, size_t want) {
    if (st_ == St::Closed) return;
    auto& body = req_->body;
    body.resize(old + want - parser_->get().body().size);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      if (isParseError(ec))
        replyError(400, "400 Bad Request");
      else
        closeConn();
      return;
    }
    if (body.size() > limit()) {
      body.resize(limit());
      req_->bodyTruncated = true;
      // The rest of the upload is never read: answer, then close.
      if (!parser_->is_done()) keepAlive_ = false;
      dispatch();
      return;
    }
    if (parser_->is_done()) {
      dispatch();
      return;
    }
    readBody();
  }

  // Hands the request to a worker thread and watches the socket meanwhile.
  void dispatch() {
    parser_.reset();
    st_ = St::Handling;
    handlerRunning_ = true;
    auto [ctx, cancel] = withCancel(core_.root());
    req_->ctx = ctx;
    reqCancel_ = cancel;
    startWatch();
    core_.pool().submit([handler = core_.handler(), gate = core_.gate(), weak = weak_from_this(),
                         req = std::move(req_), remote = remote_]() mutable {
      Reply reply;
      try {
        reply = (*handler)(*req);
      } catch (const std::exception& e) {
        logLine("http: exception serving " + remote + ": " + e.what());
        reply = plainAnswer(500, "Internal Server Error\n");
      } catch (...) {
        logLine("http: exception serving " + remote + ": unknown exception");
        reply = plainAnswer(500, "Internal Server Error\n");
      }
      req.reset();
      auto shared = std::make_shared<Reply>(std::move(reply));
      bool delivered = false;
      {
        std::lock_guard lk(gate->mu);
        if (gate->open) {
          if (auto c = weak.lock()) {
            asio::post(c->strand(), [c, shared] { c->onReply(std::move(*shared)); });
            delivered = true;
          }
        }
      }
      if (!delivered)
        if (auto* s = std::get_if<Stream>(shared.get())) callClose(*s);
    });
  }

  void replyError(int status, std::string text) {
    keepAlive_ = false;
    writeResponse(plainAnswer(status, std::move(text)));
  }

  void writeResponse(Response r) {
    st_ = St::Writing;
    if (r.status < 100 || r.status > 999) {
      logLine("http: invalid status " + std::to_string(r.status) + " from handler");
      r = plainAnswer(500, "Internal Server Error\n");
    }
    bool close = !keepAlive_ || peerGone_ || core_.draining() || asksToClose(r.headers);
    out_ = headText(r, version_, close, false, false);
    if (bodyAllowed(r.status)) out_ += r.body;
    asio::async_write(sock_, asio::buffer(out_), [self = shared_from_this(), close](error_code ec, size_t) {
      self->onWritten(ec, close);
    });
  }

  void onWritten(error_code ec, bool close) {
    if (st_ == St::Closed) return;
    std::string().swap(out_);
    if (ec || peerGone_) {
      closeConn();
      return;
    }
    if (close || core_.draining()) {
      lingerClose();
      return;
    }
    if (watchPending_) {
      // The watch read must end before the next request is read.
      resumeAfterWatch_ = true;
      error_code ig;
      sock_.cancel(ig);
      return;
    }
    waitRequest();
  }

  // Closes after an answer without cutting it off: stop sending, swallow what the client still
  // uploads for a short while (bounded), then close.
  void lingerClose() {
    st_ = St::Closing;
    error_code ig;
    sock_.shutdown(tcp::socket::shutdown_send, ig);
    lingered_ = 0;
    auto gen = ++timerGen_;
    timer_.expires_after(kLinger);
    timer_.async_wait([self = shared_from_this(), gen](error_code ec) {
      if (ec || gen != self->timerGen_ || self->st_ == St::Closed) return;
      self->closeConn();
    });
    startWatch();
  }

  // One read outstanding while a handler runs, a stream is open or the connection lingers: it
  // notices the client leaving, keeps the first bytes of a pipelined request, discards the rest.
  void startWatch() {
    if (watchPending_ || st_ == St::Closed) return;
    watchPending_ = true;
    sock_.async_read_some(buf_.prepare(kWatchChunk), [self = shared_from_this()](error_code ec, size_t n) {
      self->onWatch(ec, n);
    });
  }

  void onWatch(error_code ec, size_t n) {
    watchPending_ = false;
    if (st_ == St::Closed) return;
    if (!ec) buf_.commit(n);
    switch (st_) {
      case St::Streaming:
        buf_.consume(buf_.size());
        if (ec) {
          closeConn();
          return;
        }
        startWatch();
        return;
      case St::Closing:
        lingered_ += n;
        buf_.consume(buf_.size());
        if (ec || lingered_ > kLingerBytes) {
          closeConn();
          return;
        }
        startWatch();
        return;
      default:  // Handling or Writing
        if (ec && ec != asio::error::operation_aborted) {
          peerGone_ = true;
          keepAlive_ = false;
          if (reqCancel_) (*reqCancel_)();
        }
        if (resumeAfterWatch_) {
          resumeAfterWatch_ = false;
          if (peerGone_)
            closeConn();
          else
            waitRequest();
        }
        return;
    }
  }

  void startStream(Stream s) {
    stream_ = std::move(s);
    st_ = St::Streaming;
    if (peerGone_) {
      closeConn();
      return;
    }
    chunked_ = version_ >= 11;
    bool close = !keepAlive_ || !chunked_ || asksToClose(stream_->head.headers);
    out_ = headText(stream_->head, version_, close, true, chunked_);
    writing_ = true;
    asio::async_write(sock_, asio::buffer(out_),
                      [self = shared_from_this()](error_code ec, size_t) { self->onStreamWritten(ec); });
    startWatch();
  }

  void onStreamWritten(error_code ec) {
    writing_ = false;
    if (st_ != St::Streaming) return;
    if (ec) {
      closeConn();
      return;
    }
    if (!opened_) {
      opened_ = true;
      if (stream_->open && !guarded("open", [&] { stream_->open(makeWake()); })) return;
      armTick(SteadyClock::now());
    }
    if (pullWanted_) {
      pullWanted_ = false;
      if (!pull()) return;
    }
    flush();
  }

  std::function<void()> makeWake() {
    return [gate = core_.gate(), weak = weak_from_this(), flag = wakeFlag_] {
      if (flag->exchange(true)) return;  // a pull is already on its way
      std::lock_guard lk(gate->mu);
      if (!gate->open) return;
      if (auto c = weak.lock()) asio::post(c->strand(), [c] { c->onWake(); });
    };
  }

  void onWake() {
    if (st_ != St::Streaming) return;
    wakeFlag_->store(false);
    if (writing_) {
      // Pull once the client has taken what is in flight, so a slow reader holds back the source.
      pullWanted_ = true;
      return;
    }
    if (pull()) flush();
  }

  bool pull() {
    return !stream_->pull || guarded("pull", [&] { stream_->pull(pending_); });
  }

  // Runs one of the stream's callbacks; a throw ends the stream. True when the stream goes on.
  template <class F>
  bool guarded(const char* what, F&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      streamFailed(what, e.what());
    } catch (...) {
      streamFailed(what, "unknown exception");
    }
    return st_ == St::Streaming;
  }

  void armTick(SteadyClock::time_point from) {
    auto every = stream_->tickEvery;
    if (every <= 0ms || !stream_->tick) return;
    tickAt_ = from + every;
    tick_.expires_at(tickAt_);
    tick_.async_wait([self = shared_from_this()](error_code ec) {
      if (ec || self->st_ != St::Streaming) return;
      if (!self->guarded("tick", [&] { self->stream_->tick(self->pending_); })) return;
      self->flush();
      auto now = SteadyClock::now();
      self->armTick(self->tickAt_ + self->stream_->tickEvery > now ? self->tickAt_ : now);
    });
  }

  void flush() {
    if (writing_ || pending_.empty() || st_ != St::Streaming) return;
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
    asio::async_write(sock_, asio::buffer(out_),
                      [self = shared_from_this()](error_code ec, size_t) { self->onStreamWritten(ec); });
  }

  void streamFailed(const char* what, const std::string& why) {
    logLine("http: stream " + std::string(what) + " failed for " + remote_ + ": " + why);
    closeConn();
  }

  static void callClose(Stream& s) {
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

  Core& core_;
  Strand strand_;
  Socket sock_;
  Timer timer_;  // header time limit, then linger
  Timer tick_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  std::shared_ptr<Request> req_;
  std::optional<Canceler> reqCancel_;
  std::string out_;
  std::string remote_;
  St st_ = St::Idle;
  uint64_t timerGen_ = 0;
  bool timerArmed_ = false;
  unsigned version_ = 11;
  bool keepAlive_ = true;
  bool peerGone_ = false;
  bool handlerRunning_ = false;
  bool watchPending_ = false;
  bool resumeAfterWatch_ = false;
  size_t lingered_ = 0;
  // stream
  std::optional<Stream> stream_;
  std::shared_ptr<std::atomic<bool>> wakeFlag_;
  std::string pending_;
  SteadyClock::time_point tickAt_;
  bool chunked_ = true;
  bool writing_ = false;
  bool opened_ = false;
  bool pullWanted_ = false;
};

Core::Core(Handler h, HttpOptions o)
    : work_(asio::make_work_guard(ioc_)),
      ctl_(asio::make_strand(ioc_)),
      acceptor_(ctl_),
      backoff_(ctl_),
      grace_(ctl_),
      handler_(std::make_shared<const Handler>(std::move(h))),
      opts_(o) {
  std::tie(root_, rootCancel_) = withCancel(Context::background());
  for (int i = 0; i < kIoThreads; ++i) {
    {
      std::lock_guard lk(ioMu_);
      ++ioRunning_;
    }
    io_.emplace_back([this] {
      for (;;) {
        try {
          ioc_.run();
          break;
        } catch (const std::exception& e) {
          logLine(std::string("http: I/O thread: ") + e.what());
        }
      }
      std::lock_guard lk(ioMu_);
      --ioRunning_;
      ioCv_.notify_all();
    });
  }
}

Core::~Core() {
  {
    std::lock_guard lk(mu_);
    shut_ = true;
  }
  cv_.notify_all();
  stopAll();
  // Running handlers saw their context end; give them a bounded time to answer.
  pool_->stop(std::chrono::duration_cast<std::chrono::milliseconds>(kHandlerWait));
  {
    std::lock_guard lk(gate_->mu);
    gate_->open = false;
  }
  work_.reset();
  {
    std::unique_lock lk(ioMu_);
    if (!ioCv_.wait_for(lk, kIoDrainWait, [&] { return ioRunning_ == 0; })) ioc_.stop();
  }
  for (auto& t : io_) t.join();
  std::unordered_map<Conn*, std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lk(regMu_);
    conns.swap(conns_);
  }
}

Status Core::listen(const std::string& address) {
  std::lock_guard lk(mu_);
  if (shut_) return fail("http: Server closed");
  if (listening_) return fail("http: already listening");
  std::string host, portText;
  if (auto err = splitHostPort(address, host, portText)) return fail("listen tcp: address " + address + ": " + *err);
  auto port = parsePort(portText);
  if (!port) return fail("listen tcp: address " + portText + ": invalid port");

  std::optional<asio::ip::address> ip;
  if (!host.empty()) {
    error_code ec;
    auto literal = asio::ip::make_address(host, ec);
    if (!ec) {
      ip = literal;
    } else {
      tcp::resolver resolver(ioc_);
      auto found = resolver.resolve(host, portText, ec);
      if (ec || found.empty())
        return fail("listen tcp: lookup " + host + ": " + (ec ? osText(ec) : std::string("no such host")));
      for (const auto& e : found) {
        if (!ip || (!ip->is_v4() && e.endpoint().address().is_v4())) ip = e.endpoint().address();
      }
    }
  }
  std::string text = addrText(ip, *port);
  auto failOp = [&](const char* op, const error_code& ec) {
    error_code ig;
    acceptor_.close(ig);
    return fail("listen tcp " + text + ": " + op + ": " + osText(ec));
  };

  error_code ec;
  tcp::endpoint ep;
  if (ip) {
    ep = tcp::endpoint(*ip, *port);
    acceptor_.open(ep.protocol(), ec);
    if (ec) return failOp("socket", ec);
  } else {
    // No host: every address, IPv6 and IPv4 together where the system allows it.
    ep = tcp::endpoint(tcp::v6(), *port);
    acceptor_.open(tcp::v6(), ec);
    if (!ec) {
      acceptor_.set_option(asio::ip::v6_only(false), ec);
      if (ec) return failOp("setsockopt", ec);
    } else {
      ep = tcp::endpoint(tcp::v4(), *port);
      acceptor_.open(tcp::v4(), ec);
      if (ec) return failOp("socket", ec);
    }
  }
  setCloseOnExec(acceptor_.native_handle());
  acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return failOp("setsockopt", ec);
  acceptor_.bind(ep, ec);
  if (ec) return failOp("bind", ec);
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failOp("listen", ec);
  auto local = acceptor_.local_endpoint(ec);
  port_ = ec ? *port : local.port();
  listenText_ = addrText(ip, port_);
  listening_ = true;
  return ok();
}

Status Core::serve() {
  std::unique_lock lk(mu_);
  if (shut_) return ok();
  if (!listening_) return fail("http: server not listening");
  if (serving_) return fail("http: already serving");
  serving_ = true;
  asio::post(ctl_, [this] {
    if (acceptor_.is_open()) acceptNext();
  });
  cv_.wait(lk, [&] { return shut_ || acceptErr_; });
  if (shut_) return ok();
  return fail(acceptErr_);
}

void Core::acceptNext() {
  acceptor_.async_accept(asio::make_strand(ioc_),
                         [this](error_code ec, Socket sock) { onAccept(ec, std::move(sock)); });
}

void Core::onAccept(const error_code& ec, Socket sock) {
  if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
  if (ec) {
    if (temporaryAcceptError(ec)) {
      backoffDelay_ = backoffDelay_ == 0ms ? 5ms : std::min<std::chrono::milliseconds>(backoffDelay_ * 2, 1s);
      logLine("http: Accept error: accept tcp " + listenText_ + ": accept4: " + osText(ec) + "; retrying in " +
              std::to_string(backoffDelay_.count()) + "ms");
      backoff_.expires_after(backoffDelay_);
      backoff_.async_wait([this](error_code e) {
        if (!e && acceptor_.is_open()) acceptNext();
      });
      return;
    }
    {
      std::lock_guard lk(mu_);
      acceptErr_ = Error("accept tcp " + listenText_ + ": accept4: " + osText(ec));
    }
    cv_.notify_all();
    error_code ig;
    acceptor_.close(ig);
    return;
  }
  backoffDelay_ = 0ms;
  setCloseOnExec(sock.native_handle());
  auto c = std::make_shared<Conn>(*this, std::move(sock));
  {
    std::lock_guard lk(regMu_);
    if (draining_) return;  // the socket closes with c
    conns_.emplace(c.get(), c);
  }
  asio::post(c->strand(), [c] { c->start(); });
  acceptNext();
}

void Core::unregister(Conn* c) {
  std::shared_ptr<Conn> keep;  // released outside the lock
  std::lock_guard lk(regMu_);
  auto it = conns_.find(c);
  if (it == conns_.end()) return;
  keep = std::move(it->second);
  conns_.erase(it);
}

std::vector<std::shared_ptr<Conn>> Core::snapshot() {
  std::vector<std::shared_ptr<Conn>> all;
  for (auto& [p, c] : conns_) all.push_back(c);
  return all;
}

void Core::shutdown(std::chrono::milliseconds grace) {
  auto at = SteadyClock::now() + grace;
  {
    std::lock_guard lk(mu_);
    if (graceAt_ && *graceAt_ <= at) at = *graceAt_;
    graceAt_ = at;
    shut_ = true;
  }
  cv_.notify_all();
  std::vector<std::shared_ptr<Conn>> all;
  bool first;
  {
    std::lock_guard lk(regMu_);
    first = !draining_.exchange(true);
    if (first) all = snapshot();
  }
  asio::post(ctl_, [this, at] {
    error_code ig;
    acceptor_.close(ig);
    backoff_.cancel();
    grace_.expires_at(at);
    grace_.async_wait([this](error_code ec) {
      if (!ec) stopAll();
    });
  });
  for (auto& c : all) asio::post(c->strand(), [c] { c->onShutdown(); });
}

// Stopped for good: every request's context ends and every connection closes.
void Core::stopAll() {
  std::vector<std::shared_ptr<Conn>> all;
  {
    std::lock_guard lk(regMu_);
    draining_ = true;
    all = snapshot();
  }
  rootCancel_();
  asio::post(ctl_, [this] {
    error_code ig;
    acceptor_.close(ig);
    backoff_.cancel();
    grace_.cancel();
  });
  for (auto& c : all) asio::post(c->strand(), [c] { c->closeConn(); });
}

}  // namespace

std::string_view Request::header(std::string_view name, bool* present) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) {
      if (present) *present = true;
      return v;
    }
  }
  if (present) *present = false;
  return {};
}

struct HttpServer::Impl {
  Impl(Handler h, HttpOptions o) : core(std::move(h), o) {}
  Core core;
};

HttpServer::HttpServer(Handler handler, HttpOptions opts)
    : impl_(std::make_unique<Impl>(std::move(handler), opts)) {}

HttpServer::~HttpServer() = default;

Status HttpServer::listen(const std::string& address) { return impl_->core.listen(address); }

uint16_t HttpServer::port() const { return impl_->core.port(); }

Status HttpServer::serve() { return impl_->core.serve(); }

void HttpServer::shutdown(std::chrono::milliseconds grace) { impl_->core.shutdown(grace); }

}  // namespace tormel::server
