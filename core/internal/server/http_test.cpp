/*
 * Tests that drive a real HttpServer through loopback sockets and judge it by the bytes, closes
 * and resets a client sees. A test builds a Served, which listens, runs serve() on a thread of its
 * own and shuts down when destroyed, then talks to it through a blocking Client that parses
 * answers out of one receive buffer. Handlers run on the server's threads, so they report to the
 * test through Flag, Counter or a promise, and the test waits on those instead of guessing at
 * timing. Feed supplies streamed answers whose callbacks the server calls while the test pushes
 * records. Objects that a handler refers to are declared before the server, or shared with the
 * handler, because the handler may still run while the server is being destroyed.
 */
#include "server/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "base/eventually.h"
#include "net/flood.h"

namespace tormel::server {
namespace {

using namespace std::chrono_literals;

// Bounds that only turn a hang into a failure.
constexpr auto kHang = 10s;

// A one-way latch between a handler and the test. It never goes back to unset, so a wait that
// begins after set() returns at once and no wake-up can be missed.
class Flag {
 public:
  void set() {
    {
      std::lock_guard lk(mu_);
      set_ = true;
    }
    cv_.notify_all();
  }
  // Returns the state itself: true once set, false when the time runs out first. A wait of 0ms
  // therefore just looks at the flag, which is how a test checks that something has already
  // happened.
  bool wait(std::chrono::milliseconds d = kHang) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// A count that only grows. waitFor(n) is satisfied by n or more, so a test that must rule out an
// extra event also checks get() afterwards.
class Counter {
 public:
  void add() {
    {
      std::lock_guard lk(mu_);
      ++n_;
    }
    cv_.notify_all();
  }
  int get() {
    std::lock_guard lk(mu_);
    return n_;
  }
  bool waitFor(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kHang, [&] { return n_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// One parsed answer. The headers stay in the order they arrived in, repeats included, so tests can
// check order as well as presence.
struct Answer {
  int status = 0;
  std::string reason;
  Headers headers;
  std::string body;

  // Finds the first header of that name, ignoring case. A missing header gives nullopt, which
  // compares unequal to any string, so EXPECT_EQ against a value also fails when the header is
  // absent.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return v;
    return std::nullopt;
  }
  // Position of a header in the answer, or -1.
  int position(std::string_view name) const {
    // Compares names exactly, unlike header(): the order test also relies on the case of the names
    // being sent as the handler wrote it.
    for (size_t i = 0; i < headers.size(); ++i)
      if (headers[i].first == name) return static_cast<int>(i);
    return -1;
  }
};

// A blocking HTTP client on a raw socket; every read gives up after kHang.
class Client {
 public:
  explicit Client(uint16_t port, bool v6 = false) {
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    // count() is in the unit of kHang, which is seconds, so this gives 10 s. Declaring kHang in
    // another unit would make this field wrong without any compile error.
    timeval tv{static_cast<time_t>(kHang.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int rc;
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      a.sin6_addr = in6addr_loopback;
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // A failed connect is recorded without ending the test, as a constructor cannot use ASSERT;
    // the sends and reads that follow then fail by returning false or nullopt.
    EXPECT_EQ(rc, 0) << strerror(errno);
  }
  ~Client() { close(); }
  // The object owns its descriptor, and a copy would close it twice. Tests that need many clients
  // keep them in vectors of unique_ptr.
  Client(const Client&) = delete;

  // Sends everything; false when the connection failed.
  bool send(std::string_view data) {
    while (!data.empty()) {
      // The kernel may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
      // connection the server has closed into an error; otherwise SIGPIPE would end the whole test
      // process.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads up to the blank line and leaves whatever came after it in buf_, where read(),
  // readChunk() or the next readHead() picks it up. Gives nullopt if the connection ends or times
  // out before the head is complete.
  std::optional<Answer> readHead() {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return std::nullopt;
    // Keeps the line ending of the last header but not the blank line, so that each line in head
    // ends in CRLF and the loop below needs no special case for the last one. The erase then drops
    // all four bytes of the separator.
    std::string head = buf_.substr(0, end + 2);
    buf_.erase(0, end + 4);
    Answer a;
    size_t eol = head.find("\r\n");
    std::string line = head.substr(0, eol);  // "HTTP/1.1 200 OK"
    // "HTTP/1.1 " is 9 characters, so the status is at 9 to 11 and the reason starts at 13. For
    // "HTTP/1.1 200 OK", 15 characters long, that gives 200 and "OK"; a line of 13 characters or
    // fewer has no reason.
    a.status = std::stoi(line.substr(9, 3));
    a.reason = line.size() > 13 ? line.substr(13) : "";
    for (size_t at = eol + 2; at < head.size();) {
      size_t next = head.find("\r\n", at);
      std::string h = head.substr(at, next - at);
      size_t colon = h.find(": ");
      a.headers.emplace_back(h.substr(0, colon), h.substr(colon + 2));
      at = next + 2;
    }
    return a;
  }

  // A whole answer whose body, if any, has a Content-Length.
  std::optional<Answer> read() {
    auto a = readHead();
    if (!a) return std::nullopt;
    // Without a Content-Length the body stays empty and nothing more is consumed. Stray body bytes
    // after a 204 would thus remain in buf_ and spoil the status line of the next answer, which is
    // how such bytes get noticed.
    if (auto cl = a->header("Content-Length")) {
      size_t n = std::stoul(*cl);
      while (buf_.size() < n)
        if (!fill()) return std::nullopt;
      a->body = buf_.substr(0, n);
      buf_.erase(0, n);
    }
    return a;
  }

  // One chunk of a chunked body.
  std::optional<std::string> readChunk() {
    size_t eol;
    while ((eol = buf_.find("\r\n")) == std::string::npos)
      if (!fill()) return std::nullopt;
    // The size is hexadecimal and each chunk has a CRLF after the size and another after the data.
    // For "5\r\nhello\r\n", eol is 1 and n is 5, so 1 + 2 + 5 + 2 = 10 bytes are needed, the data
    // starts at 3 and 10 bytes are erased. The closing chunk of a body comes back as an empty
    // string.
    size_t n = std::stoul(buf_.substr(0, eol), nullptr, 16);
    while (buf_.size() < eol + 2 + n + 2)
      if (!fill()) return std::nullopt;
    std::string chunk = buf_.substr(eol + 2, n);
    buf_.erase(0, eol + 2 + n + 2);
    return chunk;
  }

  // True when the server closed the connection (end of stream or reset) within kHang.
  bool closedByServer() {
    // Reads past data still in flight and throws it away, so an answer or stream records sent
    // before the close do not hide it. That data never reaches buf_, so this must be the last read
    // on a connection. A receive timeout gives another errno and counts as not closed.
    char tmp[65536];
    for (;;) {
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET || errno == EPIPE;
    }
  }

  // True when the server reset the connection within kHang, without reading anything.
  bool resetByServer() {
    // Reading here would make room in the receive buffer and let a stalled server go on writing,
    // so the test only polls. POLLERR and POLLHUP are reported even when not asked for.
    pollfd p{fd_, 0, 0};  // no events asked: only an error or hang-up ends the wait
    return ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kHang).count())) == 1 &&
           (p.revents & (POLLERR | POLLHUP));
  }

  // A small receive buffer fills early, so a server sending a large answer is soon left with data
  // the client does not take.
  void shrinkReceiveBuffer() {
    int size = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }

  // Leaves with a reset instead of an orderly close.
  void reset() {
    // Lingering switched on with a time of zero makes close() drop the connection with a reset
    // instead of the usual end of stream.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
  }

  // Can be called more than once: fd_ becomes -1, so the destructor does not close a number that
  // the process may have given to another socket in the meantime.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  // Adds what one recv delivers, up to 64 KiB, to buf_. End of stream, an error and a timeout all
  // give false, so callers cannot tell them apart; closedByServer() is the check that can.
  bool fill() {
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buf_;
};

// The extra text goes in as it is, right before the blank line, so it has to be made of whole
// header lines that each end in CRLF.
std::string get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n" + std::string(extra) + "\r\n";
}

std::string post(std::string_view target, std::string_view body) {
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

// A server on 127.0.0.1 with a free port, serving on its own thread.
class Served {
 public:
  explicit Served(Handler h, HttpOptions o = {}, const std::string& address = "127.0.0.1:0", Guard g = {})
      : srv_(std::make_unique<HttpServer>(std::move(h), o, std::move(g))) {
    // Listening happens before the thread starts. When the constructor returns, the port is known
    // and clients can connect even if serve() has not begun to run yet.
    auto st = srv_->listen(address);
    EXPECT_TRUE(st) << (st ? "" : st.error().text());
    thread_ = std::thread([this] {
      // The result is stored before the flag is set, so a test may read result() once
      // serveReturned() has given true, and not earlier.
      result_ = srv_->serve();
      returned_.set();
    });
  }
  ~Served() { destroy(); }

  uint16_t port() const { return srv_->port(); }
  HttpServer& server() { return *srv_; }
  bool serveReturned() { return returned_.wait(); }
  const Status& result() const { return result_; }

  void destroy() {
    // serve() runs until shutdown, so shutdown has to come before join, and the server may be
    // freed only after the thread has left it. Once joined, the thread is no longer joinable, so a
    // second call skips this part. A grace period of zero also replaces a longer one that a test
    // has started.
    if (thread_.joinable()) {
      srv_->shutdown(0ms);
      thread_.join();
    }
    srv_.reset();
  }

 private:
  std::unique_ptr<HttpServer> srv_;
  std::thread thread_;
  Status result_;
  Flag returned_;
};

int threadCount() {
  int n = 0;
  // Linux lists one directory here for each thread of the process, so counting entries counts
  // threads, the test's own included.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Every thread of this process but the caller sleeps: the server has done all it can do now, as what
// follows an answer its client has already read.
bool othersAsleep() {
  const pid_t self = ::gettid();
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    // Each entry is named after its thread's id. The scan looks at threads one after another and
    // is true for that moment only, so callers poll it through eventually().
    const pid_t tid = std::stoi(task.path().filename());
    if (tid != self && !threadBlocked(tid)) return false;
  }
  return true;
}

TEST(HttpServer, KeepAliveAnswersSeveralRequestsOnOneConnection) {
  Served s([](Request& r) -> Reply {
    // A 204 must not carry a body, so the text given here has to be left out of the answer.
    if (r.path == "/empty") return Response{204, {{"X-Empty", "1"}}, "dropped"};
    bool present = false;
    std::string one(r.header("x-ONE", &present));
    std::string hs;
    for (const auto& [k, v] : r.headers) hs += k + "=" + v + ";";
    // The length given here is wrong on purpose: the test expects the server to send the real body
    // size in its place, and the other headers in the order given.
    return Response{200, {{"X-B", "2"}, {"X-A", "1"}, {"Content-Length", "999"}},
                    r.method + " " + r.target + " " + r.path + " [" + one + (present ? "+" : "-") + "] " + hs + " " +
                        r.body};
  });
  Client c(s.port());

  ASSERT_TRUE(c.send(get("/echo?x=1", "X-One: a\r\n")));
  auto a = c.read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->reason, "OK");
  // The handler writes method, target, path, the X-One value with + for present, the headers and
  // the body. The query stays in the target and is cut from the path; the trailing space comes
  // before an empty body.
  EXPECT_EQ(a->body, "GET /echo?x=1 /echo [a+] Host=x;X-One=a; ");
  EXPECT_LT(a->position("X-B"), a->position("X-A"));
  EXPECT_EQ(a->header("Content-Length"), std::to_string(a->body.size()));
  EXPECT_FALSE(a->header("Connection"));

  // Two more, sent back to back before reading.
  ASSERT_TRUE(c.send(post("/echo", "hello") + get("/empty")));
  auto b = c.read();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->body, "POST /echo /echo [-] Host=x;Content-Length=5; hello");
  auto e = c.read();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->status, 204);
  EXPECT_EQ(e->reason, "No Content");
  EXPECT_FALSE(e->header("Content-Length"));
  EXPECT_EQ(e->header("X-Empty"), "1");

  // Still open, and the 204 left no stray body bytes behind.
  ASSERT_TRUE(c.send(get("/again")));
  auto f = c.read();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->body, "GET /again /again [-] Host=x; ");

  // A client that asks to close gets its answer, then the end of the connection.
  ASSERT_TRUE(c.send(get("/last", "Connection: close\r\n")));
  auto g = c.read();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->header("Connection"), "close");
  EXPECT_TRUE(c.closedByServer());

  // HTTP/1.0 closes after each answer unless the client asks otherwise.
  Client old(s.port());
  // For HTTP/1.0 keeping the connection has to be asked for each time: this request asks, so the
  // connection survives to carry the next one, which does not ask and ends it.
  ASSERT_TRUE(old.send("GET /old HTTP/1.0\r\nHost: x\r\nConnection: keep-alive\r\n\r\n"));
  auto h = old.read();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->header("Connection"), "keep-alive");
  ASSERT_TRUE(old.send("GET /old HTTP/1.0\r\nHost: x\r\n\r\n"));
  auto i = old.read();
  ASSERT_TRUE(i);
  EXPECT_EQ(i->status, 200);
  EXPECT_EQ(i->header("Connection"), "close");
  EXPECT_TRUE(old.closedByServer());
}

// The letters a to z repeated. Any prefix of the pattern is itself a pattern, so a body cut at any
// length can be checked from its length alone, while lost or misplaced bytes show up.
std::string pattern(size_t n) {
  std::string s(n, ' ');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// Encodes in pieces of 700 bytes, written as 2bc. A body of 5000 becomes seven such chunks and one
// of 100, so a limit of 1024 falls inside the second chunk, not on a boundary. An empty body gives
// just the closing chunk.
std::string chunked(const std::string& body) {
  std::string out;
  for (size_t at = 0; at < body.size(); at += 700) {
    std::string part = body.substr(at, 700);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// Reports how much of the body the handler got and whether the server marked it as cut; "1024 cut"
// means that the first 1024 bytes arrived unchanged and the rest was dropped.
Reply bodyReport(Request& r) {
  bool intact = r.body == pattern(r.body.size());
  return Response{200, {},
                  std::to_string(r.body.size()) + (r.bodyTruncated ? " cut" : " whole") + (intact ? "" : " bad")};
}

TEST(HttpServer, BodyIsKeptUpToTheLimitAndTheAnswerAlwaysComes) {
  HttpOptions opts;
  opts.bodyLimit = 1024;
  Served s(bodyReport, opts);
  struct Case {
    const char* name;
    size_t size;
    bool chunked;
    std::string want;
    bool readToTheEnd = false;  // the whole upload was read, so the connection stays open
  };
  // The sizes lie on both sides of the 1024 limit. A body of exactly 1024 must not count as cut,
  // while 1025 must, though a single byte is lost.
  const Case cases[] = {
      {"under", 100, false, "100 whole"},        {"exactly the limit", 1024, false, "1024 whole"},
      {"one over", 1025, false, "1024 cut", true},     {"far over", 300'000, false, "1024 cut"},
      {"chunked under", 1000, true, "1000 whole"}, {"chunked over", 5000, true, "1024 cut"},
      {"empty", 0, false, "0 whole"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(s.port());
    std::string body = pattern(tc.size);
    std::string req = tc.chunked ? "POST /b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(body)
                                 : post("/b", body);
    std::thread sender([&] { c.send(req); });  // the server may stop reading part-way
    auto a = c.read();
    // The join comes before the first ASSERT, because a failed ASSERT returns from the test and
    // destroying a thread that is still joinable ends the process.
    sender.join();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, tc.want);
    // If the server stopped reading part-way, the rest of the upload would look like the next
    // request, so the connection has to close. If the body was read to its end, the connection
    // stays usable.
    if (tc.want.ends_with("cut") && !tc.readToTheEnd) {
      EXPECT_EQ(a->header("Connection"), "close");
      EXPECT_TRUE(c.closedByServer());
    } else {
      EXPECT_FALSE(a->header("Connection"));
      // A second request on the same connection shows that no bytes of the first body were left
      // over to be taken for a request.
      ASSERT_TRUE(c.send(post("/b", "abc")));
      auto next = c.read();
      ASSERT_TRUE(next);
      EXPECT_EQ(next->body, "3 whole");
    }
  }
}

TEST(HttpServer, EndlessUploadIsNotReadToTheEnd) {
  HttpOptions opts;
  opts.bodyLimit = 1024;
  Served s(bodyReport, opts);
  Client c(s.port());
  // The announced length of 100 GB can never be reached here, so an answer proves that the server
  // did not wait for the whole body.
  ASSERT_TRUE(c.send("POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000000\r\n\r\n"));
  std::atomic<size_t> sent{0};
  std::thread sender([&] {
    // 26 * 2500 is 65,000 bytes, a whole number of alphabets, so blocks sent one after another
    // still form one unbroken pattern and bodyReport() can check it.
    std::string block = pattern(26 * 2500);
    while (sent < (size_t{1} << 30) && c.send(block)) sent += block.size();
  });
  auto a = c.read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "1024 cut");
  sender.join();  // ends once the server has closed the connection
  // The count covers what the local kernel accepted, including data sitting in socket buffers, so
  // the bound of 64 MiB is far looser than the 1024 bytes kept, yet far below the 1 GiB at which
  // the sender would give up.
  EXPECT_LT(sent.load(), size_t{64} << 20);
}

TEST(HttpServer, ExpectContinueGetsAnInterimAnswer) {
  Served s(bodyReport);
  Client c(s.port());
  // The body is held back until the interim answer arrives. A server that waited for the body
  // first would leave the client without an answer, and readHead() would give up after kHang.
  ASSERT_TRUE(c.send("POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 52\r\nExpect: 100-continue\r\n\r\n"));
  auto interim = c.readHead();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(c.send(pattern(52)));
  auto a = c.read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "52 whole");
}

// Deadlines far beyond the client's patience: an answer proves the server did not wait for one.
HttpOptions patient() {
  // Ten minutes against the client's ten seconds. The limits not named here keep their defaults,
  // and tests that need others set them on the returned copy.
  return HttpOptions{.headerTimeout = 10min, .bodyTimeout = 10min, .handlerTimeout = 10min, .writeTimeout = 10min,
                     .idleTimeout = 10min, .untrustedTimeout = 10min};
}

// Adds no transfer coding or length of its own. Headers and body go out as given, which lets
// callers break the framing in any way they need.
std::string chunkedPost(std::string_view extra, std::string_view body) {
  return "POST / HTTP/1.1\r\nHost: x\r\n" + std::string(extra) + "\r\n" + std::string(body);
}

TEST(HttpServer, MalformedRequestsAreRefusedAtOnceAndClosed) {
  Served s([](Request&) -> Reply { return Response{200, {}, "served"}; }, patient());
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  // Some of these requests are never finished: the oversize trailer has no line end, and the one
  // with the identity coding has no body. With deadlines of ten minutes, the refusal has to come
  // from what was already received.
  const Case cases[] = {
      {"not HTTP", "NOT AN HTTP REQUEST\r\n\r\n", 400},
      {"bad chunk size", chunkedPost("Transfer-Encoding: chunked\r\n", "zz\r\n"), 400},
      {"headers too large", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2 << 20, 'b') + "\r\n\r\n", 431},
      {"one field of 100 KiB", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(100 << 10, 'b') + "\r\n\r\n", 431},
      {"one field of 64 KiB", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(64 << 10, 'b') + "\r\n\r\n", 431},
      {"chunk lines ended by a bare line feed",
       chunkedPost("Transfer-Encoding: chunked\r\n", "5\nhello\n0\n\n"), 400},
      {"oversize trailer",
       chunkedPost("Transfer-Encoding: chunked\r\n", "0\r\nX-Trailer: " + std::string(200 << 10, 't')), 431},
      {"unknown transfer coding", chunkedPost("Transfer-Encoding: gzip\r\n", "0\r\n\r\n"), 400},
      {"a coding before chunked", chunkedPost("Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n"), 400},
      {"identity", chunkedPost("Transfer-Encoding: identity\r\n", ""), 400},
      {"two transfer-encoding fields",
       chunkedPost("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"), 400},
      {"length and chunked", chunkedPost("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"), 400},
      {"two hosts", "GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(s.port());
    // Large requests are sent from another thread because the server may answer and stop reading
    // before it has taken them whole; the result of send is not checked for that reason.
    std::thread sender([&] { c.send(tc.request); });
    auto a = c.read();
    sender.join();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, tc.status);
    EXPECT_EQ(a->header("Connection"), "close");
    EXPECT_TRUE(c.closedByServer());
  }
  // A new connection shows that the refusals cost only the connections they were given on.
  Client after(s.port());
  ASSERT_TRUE(after.send(get("/")));
  auto a = after.read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "served");

  // A trailer within bounds, on lines ended properly, is fine.
  Client ok(s.port());
  // The capital in "Chunked" also checks that the name of the coding is matched without regard to
  // case.
  ASSERT_TRUE(ok.send(chunkedPost("Transfer-Encoding: Chunked\r\n", "2\r\nhi\r\n0\r\nX-T: 1\r\n\r\n")));
  auto b = ok.read();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->status, 200);
}

TEST(HttpServer, AbsoluteTargetsAreRoutedByTheirPath) {
  Served s([](Request& r) -> Reply { return Response{200, {}, r.path + " " + r.host + " " + r.target}; });
  // For a full URL the authority in the target wins over the Host header, so "other" must never
  // show up. User info is dropped from the host, a missing path becomes "/", and the target itself
  // is passed on unchanged.
  struct Case {
    std::string target, host, want;
  } cases[] = {
      {"http://127.0.0.1:8/health", "other", "/health 127.0.0.1:8 http://127.0.0.1:8/health"},
      {"http://127.0.0.1:8/state?x=1", "other", "/state 127.0.0.1:8 http://127.0.0.1:8/state?x=1"},
      {"HTTP://user@localhost:8", "other", "/ localhost:8 HTTP://user@localhost:8"},
      {"http://[::1]:8?q", "other", "/ [::1]:8 http://[::1]:8?q"},
      {"/plain?q", "127.0.0.1:8", "/plain 127.0.0.1:8 /plain?q"},
      {"*", "127.0.0.1:8", "* 127.0.0.1:8 *"},
  };
  Client c(s.port());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    ASSERT_TRUE(c.send("GET " + tc.target + " HTTP/1.1\r\nHost: " + tc.host + "\r\n\r\n"));
    auto a = c.read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, tc.want);
  }
}

// Lets "Authorization: ok" through, refuses anything else with 401, and admits "/open" unauthorised; every
// answer gets "X-Guard".
Admission testGuard(const Request& r) {
  // Headers put into the admission go on the answer whatever is decided. "/open" without the token
  // ends up with neither an answer nor authorisation, the case in between: it is served, but not
  // as a trusted client.
  Admission a{.headers = {{"X-Guard", "1"}}};
  a.authorised = r.header("Authorization") == "ok";
  if (!a.authorised && r.path != "/open") a.answer = Response{401, {}, "refused"};
  return a;
}

TEST(HttpServer, TheGuardDecidesOnTheHeadBeforeAnyBody) {
  Counter handled;
  Served s(
      [&](Request& r) -> Reply {
        handled.add();
        return Response{200, {}, r.path + " " + std::to_string(r.body.size())};
      },
      patient(), "127.0.0.1:0", testGuard);
  struct Case {
    const char* name;
    std::string head;
    int status;
    std::string body;
    // Refusals close the connection, and so does a request served without its announced body,
    // since the unread bytes could not be told from a following request.
    bool closes;
  } cases[] = {
      {"refused, a large body announced and never sent",
       "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 104857600\r\nExpect: 100-continue\r\n\r\n", 401, "refused", true},
      {"refused, chunked", "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", 401, "refused", true},
      {"refused, no body", "GET /x HTTP/1.1\r\nHost: x\r\n\r\n", 401, "refused", true},
      {"admitted without proof: served without its body",
       "POST /open HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\nExpect: 100-continue\r\n\r\n", 200, "/open 0", true},
      {"admitted without proof, no body", "GET /open HTTP/1.1\r\nHost: x\r\n\r\n", 200, "/open 0", false},
      {"authorised", "POST /x HTTP/1.1\r\nHost: x\r\nAuthorization: ok\r\nContent-Length: 3\r\n\r\nabc", 200, "/x 3", false},
  };
  int served = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(s.port());
    ASSERT_TRUE(c.send(tc.head));
    // Reads a single head and not a whole answer, so that an interim 100 would be seen here as the
    // first thing sent.
    auto a = c.readHead();
    ASSERT_TRUE(a);
    EXPECT_NE(a->status, 100);  // never invited to send a body it will not read
    EXPECT_EQ(a->status, tc.status);
    EXPECT_EQ(a->header("X-Guard"), "1");
    auto cl = a->header("Content-Length");
    ASSERT_TRUE(cl);
    if (tc.status == 200) ++served;
    if (tc.closes) {
      EXPECT_EQ(a->header("Connection"), "close");
      EXPECT_TRUE(c.closedByServer());
    } else {
      EXPECT_FALSE(a->header("Connection"));
    }
  }
  // Three of the six cases are answered with 200. An equal count shows that refused requests never
  // reached the handler.
  EXPECT_EQ(handled.get(), served);
}

std::string authorised(std::string_view path) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\nAuthorization: ok\r\n\r\n";
}

TEST(HttpServer, UntrustedConnectionsAreTimeLimitedAndTrustedOnesTakeNoPlace) {
  HttpOptions opts = patient();
  // Four places for connections without the token: fewer than the six trusted connections, the
  // flood of 40 and the burst of 40 below, so each part of the test goes past the limit.
  opts.untrustedLimit = 4;
  Served s([](Request& r) -> Reply { return Response{200, {}, r.path}; }, opts, "127.0.0.1:0", testGuard);

  // Trusted connections take no place: a crowd without the token never pushes them out.
  std::vector<std::unique_ptr<Client>> trusted;
  for (int i = 0; i < 6; ++i) {
    trusted.push_back(std::make_unique<Client>(s.port()));
    ASSERT_TRUE(trusted.back()->send(authorised("/t")));
    ASSERT_TRUE(trusted.back()->read());
  }
  {
    net::Flood flood(s.port(), net::Flood::Shape::Hold, 40, 1);
    // A hundred reconnections from 40 clients mean that connections were let go again and again
    // while the trusted ones sat idle.
    ASSERT_TRUE(eventually([&] { return flood.reopened() >= 100; }));
  }
  // The same sockets are used again without reconnecting, so an answer proves that each connection
  // survived the flood.
  for (auto& t : trusted) {
    ASSERT_TRUE(t->send(authorised("/again")));
    ASSERT_TRUE(t->read());
  }

  // A burst of clients whose requests are in is served whole, even beyond the cap: none of them has
  // been read without a whole request, so none gives way.
  std::vector<std::unique_ptr<Client>> burst;
  for (int i = 0; i < 40; ++i) {
    burst.push_back(std::make_unique<Client>(s.port()));
    // Odd ones carry the token and even ones do not, which puts 20 unproven clients against four
    // places. All requests are sent before any answer is read.
    ASSERT_TRUE(burst.back()->send(i % 2 ? authorised("/burst") : get("/open")));
  }
  for (auto& c : burst) {
    auto b = c->read();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->status, 200);
  }

  // Without ever proving itself, a connection ends at its time limit, however busy it keeps.
  opts = patient();
  opts.untrustedTimeout = 200ms;
  Served limited([](Request& r) -> Reply { return Response{200, {}, r.path}; }, opts, "127.0.0.1:0", testGuard);
  Client open(limited.port());
  bool ended = false;
  // Sends requests without a pause until one fails. The round limit merely stops the loop if the
  // connection is never closed, and ended then stays false.
  for (int i = 0; i < 100'000 && !ended; ++i)
    ended = !open.send(get("/open")) || !open.read();
  EXPECT_TRUE(ended);
}

// Clients without the token, sixteen times as many as the places and each reconnecting as soon as it is
// closed, in every shape a hostile local user can give them: every request of a newcomer is answered,
// with the token or without, and never waits for the crowd to give up.
TEST(HttpServer, FloodsOfEveryShapeLeaveNewcomersServed) {
  HttpOptions opts = patient();
  // The flood's 64 clients compete for four places. The deadlines from patient() are ten minutes,
  // so a place cannot come free for a newcomer through a timeout during the test.
  opts.untrustedLimit = 4;
  Served s([](Request& r) -> Reply { return Response{200, {}, r.path}; }, opts, "127.0.0.1:0", testGuard);
  for (auto shape : {net::Flood::Shape::Silent, net::Flood::Shape::Hold, net::Flood::Shape::Drip,
                     net::Flood::Shape::Churn}) {
    SCOPED_TRACE(net::Flood::name(shape));
    net::Flood flood(s.port(), shape, 64, 1, 20ms);
    // Every client connected and was let go at least once: the places are held by the flood.
    ASSERT_TRUE(eventually([&] { return flood.reopened() >= 64; }, 30s));
    for (int i = 0; i < 20; ++i) {
      // Each round uses a new connection, so every one of the 20 requests has to win its place
      // against the running flood.
      Client c(s.port());
      ASSERT_TRUE(c.send(i % 2 ? authorised("/owner") : get("/open")));
      auto a = c.read();
      ASSERT_TRUE(a) << "request " << i;
      EXPECT_EQ(a->status, 200);
    }
  }
}

TEST(HttpServer, HeaderTimeLimitAppliesOnlyToReadingHeaders) {
  HttpOptions opts;
  opts.headerTimeout = 100ms;
  Served s([](Request& r) -> Reply { return Response{200, {}, "got " + r.body}; }, opts);
  {
    SCOPED_TRACE("headers never finished");
    Client c(s.port());
    // The blank line that ends the headers is missing, so the request stays incomplete and the
    // header limit has to end it.
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: x\r\n"));
    EXPECT_TRUE(c.closedByServer());
  }
  {
    SCOPED_TRACE("nothing sent after connecting");
    Client c(s.port());
    EXPECT_TRUE(c.closedByServer());
  }
  {
    SCOPED_TRACE("idle between requests and a slow body");
    Client c(s.port());
    ASSERT_TRUE(c.send(get("/")));
    ASSERT_TRUE(c.read());
    // Each of the two pauses is three times the header limit. The first falls between requests and
    // the second in the middle of a body, and neither may count as time spent reading headers.
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nab"));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(c.send("cd"));
    auto a = c.read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "got abcd");
  }
}

TEST(HttpServer, BlockedHandlersDoNotHoldUpOtherRequests) {
  // Declared before the server and so destroyed after it, because the handler uses both by
  // reference.
  Flag release;
  Counter started;
  Served s([&](Request& r) -> Reply {
    if (r.path == "/slow") {
      started.add();
      release.wait();
    }
    return Response{200, {}, r.path};
  });
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(std::make_unique<Client>(s.port()));
    ASSERT_TRUE(slow.back()->send(get("/slow")));
  }
  // All four handlers must be inside their wait before the fast request is sent; otherwise it
  // could be answered simply because nothing was blocked yet.
  ASSERT_TRUE(started.waitFor(4));
  Client fast(s.port());
  ASSERT_TRUE(fast.send(get("/fast")));
  auto a = fast.read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "/fast");
  release.set();
  for (auto& c : slow) {
    auto b = c->read();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->body, "/slow");
  }
}

TEST(HttpServer, RequestContextEndsWhenTheClientLeaves) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "orderly close");
    Flag started;
    std::promise<bool> ended;
    Served s([&](Request& r) -> Reply {
      started.set();
      // waitFor() gives true when the context ended within the time, so the promise tells whether
      // the handler learned that the client had left or merely ran out of patience.
      ended.set_value(r.ctx.waitFor(kHang));
      return Response{200, {}, "late"};
    });
    Client c(s.port());
    ASSERT_TRUE(c.send(get("/wait")));
    ASSERT_TRUE(started.wait());
    if (reset)
      c.reset();
    else
      c.close();
    auto f = ended.get_future();
    ASSERT_EQ(f.wait_for(kHang), std::future_status::ready);
    EXPECT_TRUE(f.get());
  }
}

TEST(HttpServer, HandlerExceptionAnswers500AndServingGoesOn) {
  for (bool quick : {false, true}) {
    SCOPED_TRACE(quick ? "on the I/O thread" : "on a worker");
    Served s(
        [](Request& r) -> Reply {
          if (r.path == "/throw") throw std::runtime_error("boom");
          // An int is not a std::exception, so there is no what() to log and the server has to
          // fall back to its text for an unknown exception.
          if (r.path == "/throw-int") throw 42;
          return Response{200, {}, "fine"};
        },
        {}, "127.0.0.1:0", [quick](const Request&) { return Admission{.authorised = true, .quick = quick}; });
    for (auto [path, logged] : {std::pair{"/throw", ": boom\n"}, std::pair{"/throw-int", ": unknown exception\n"}}) {
      SCOPED_TRACE(path);
      Client c(s.port());
      testing::internal::CaptureStderr();
      // No ASSERT may stand between starting and ending the capture: it would return from the test
      // with stderr still redirected. A failed send therefore becomes an empty answer, which is
      // checked after the log has been collected.
      auto a = c.send(get(path)) ? c.read() : std::nullopt;
      std::string log = testing::internal::GetCapturedStderr();  // written before the answer
      ASSERT_TRUE(a);
      EXPECT_EQ(a->status, 500);
      EXPECT_EQ(a->reason, "Internal Server Error");
      EXPECT_NE(log.find("http: exception serving 127.0.0.1:"), std::string::npos) << log;
      EXPECT_TRUE(log.ends_with(logged)) << log;
      // Uses the same connection again: a 500 for one request must not end it.
      ASSERT_TRUE(c.send(get("/ok")));
      auto b = c.read();
      ASSERT_TRUE(b);
      EXPECT_EQ(b->body, "fine");
    }
  }
}

// A source of records for a stream, fed from the test's thread.
struct Feed {
  // Guards items and wake, which the test's thread and the server's threads both touch. The other
  // members do their own synchronising.
  std::mutex mu;
  std::deque<std::string> items;
  std::function<void()> wake;
  Flag opened;
  Counter closes;
  std::atomic<int> pulls{0};

  void push(std::string item) {
    std::function<void()> w;
    {
      std::lock_guard lk(mu);
      items.push_back(std::move(item));
      // The callback is copied under the lock and called after it is released, so that a pull it
      // sets off can take the same mutex. Before a stream is open wake is empty, and the record
      // just waits in the queue.
      w = wake;
    }
    if (w) w();
  }

  // The callbacks hold a plain pointer to this Feed, so it has to outlive the server that calls
  // them.
  Stream stream(std::chrono::milliseconds tickEvery) {
    Stream st;
    st.head = Response{
        200, {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}, {"Connection", "keep-alive"}}, ""};
    st.tickEvery = tickEvery;
    // Each opened stream replaces the previous wake, so when several streams share one Feed, a
    // push wakes the latest of them.
    st.open = [this](std::function<void()> w) {
      {
        std::lock_guard lk(mu);
        wake = std::move(w);
      }
      opened.set();
    };
    // Takes the whole queue at once. Several pushes may be served by a single pull, and a pull
    // that finds nothing queued adds nothing.
    st.pull = [this](std::string& out) {
      ++pulls;
      std::lock_guard lk(mu);
      for (auto& i : items) out += i;
      items.clear();
    };
    st.tick = [](std::string& out) { out += ": ping\n\n"; };
    st.close = [this] { closes.add(); };
    return st;
  }
};

TEST(HttpServer, StreamSendsPushedRecordsAndTicksUntilTheClientLeaves) {
  Feed feed;
  std::optional<Context> requestCtx;
  auto s = std::make_unique<Served>([&](Request& r) -> Reply {
    requestCtx = r.ctx;
    return feed.stream(20ms);
  });
  Client c(s->port());
  ASSERT_TRUE(c.send(get("/events")));
  auto head = c.readHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(head->header("Content-Type"), "text/event-stream");
  EXPECT_EQ(head->header("Connection"), "keep-alive");
  EXPECT_FALSE(head->header("Content-Length"));
  // A wait of zero only looks at the flag, so this checks that the open callback had already run
  // when the head arrived.
  EXPECT_TRUE(feed.opened.wait(0ms)) << "the head came before the stream was open";

  const int kEvents = 200;
  // Pushes from a thread of its own, so that wakes arrive while the server is pulling, ticking and
  // writing.
  std::thread producer([&] {
    for (int i = 0; i < kEvents; ++i) feed.push("event: e\ndata: " + std::to_string(i) + "\n\n");
  });
  std::string got;
  int next = 0;
  bool pinged = false;
  // Goes on until all 200 events and at least one tick were seen, whichever comes last.
  while (next < kEvents || !pinged) {
    auto chunk = c.readChunk();
    ASSERT_TRUE(chunk) << "stream ended early";
    ASSERT_FALSE(chunk->empty());
    // A chunk need not hold exactly one record, so the text is collected and split at the blank
    // line that ends each record; a partial record stays for the next chunk.
    got += *chunk;
    size_t end;
    while ((end = got.find("\n\n")) != std::string::npos) {
      std::string record = got.substr(0, end + 2);
      got.erase(0, end + 2);
      if (record == ": ping\n\n") {
        pinged = true;
        continue;
      }
      // The numbers must follow each other without a gap, so a lost, repeated or reordered record
      // fails here.
      ASSERT_EQ(record, "event: e\ndata: " + std::to_string(next) + "\n\n");
      ++next;
    }
  }
  producer.join();
  EXPECT_LE(feed.pulls.load(), kEvents);  // wakes may coalesce, never multiply
  EXPECT_FALSE(requestCtx->done());       // the request lasts as long as its stream

  c.close();
  ASSERT_TRUE(feed.closes.waitFor(1));
  EXPECT_TRUE(requestCtx->done());
  feed.push("after the end");  // waking a closed stream does nothing
  s.reset();
  // The feed still holds the wake callback after the server is gone, and calling it must neither
  // crash nor close the stream a second time.
  feed.push("after the server");
  EXPECT_EQ(feed.closes.get(), 1);
}

TEST(HttpServer, StreamCallbackThatThrowsEndsOnlyItsStream) {
  Feed feed;
  Served s([&](Request& r) -> Reply {
    if (r.path == "/ok") return Response{200, {}, "fine"};
    Stream st = feed.stream(0ms);
    // Replaces the feed's pull, so the failure happens on the server's side after the head has
    // been sent, when a 500 is no longer possible.
    st.pull = [](std::string&) { throw std::runtime_error("bad record"); };
    return st;
  });
  Client c(s.port());
  ASSERT_TRUE(c.send(get("/events")));
  ASSERT_TRUE(c.readHead());
  // Until the open callback has stored wake, a push would only queue the record, and nothing would
  // set off the failing pull.
  ASSERT_TRUE(feed.opened.wait());
  feed.push("x");
  EXPECT_TRUE(c.closedByServer());
  EXPECT_TRUE(feed.closes.waitFor(1));
  Client other(s.port());
  ASSERT_TRUE(other.send(get("/ok")));
  auto a = other.read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "fine");
}

TEST(HttpServer, OpenStreamsHoldNoThreads) {
  Feed feed;
  Served s([&](Request&) -> Reply { return feed.stream(0ms); });
  std::vector<std::unique_ptr<Client>> clients;
  auto open = [&] {
    clients.push_back(std::make_unique<Client>(s.port()));
    EXPECT_TRUE(clients.back()->send(get("/events")));
    auto head = clients.back()->readHead();
    EXPECT_TRUE(head && head->status == 200);
  };
  open();
  // Measured with one stream already open, so that the threads the server needs in any case are
  // part of the baseline.
  int before = threadCount();
  for (int i = 0; i < 200; ++i) open();
  // Handlers may briefly need a few more workers on a loaded machine, never one per stream.
  EXPECT_LE(threadCount(), before + 16);
  clients.clear();
  // One stream before the count and 200 after it, each closed once its client has gone.
  EXPECT_TRUE(feed.closes.waitFor(201));
}

TEST(HttpServer, ShutdownClosesIdleConnectionsAndLetsRunningRequestsFinish) {
  Flag release, started;
  Feed feed;
  auto s = std::make_unique<Served>([&](Request& r) -> Reply {
    if (r.path == "/events") return feed.stream(0ms);
    if (r.path == "/slow") {
      started.set();
      release.wait();
    }
    return Response{200, {}, r.path};
  });
  Client idle(s->port());
  ASSERT_TRUE(idle.send(get("/quick")));
  ASSERT_TRUE(idle.read());
  Client stream(s->port());
  ASSERT_TRUE(stream.send(get("/events")));
  ASSERT_TRUE(stream.readHead());
  Client busy(s->port());
  ASSERT_TRUE(busy.send(get("/slow")));
  ASSERT_TRUE(started.wait());

  // The grace period is sixty times what the test will wait, so serve() returning shows that it
  // does not last until the running requests are done.
  s->server().shutdown(std::chrono::milliseconds(10min));
  EXPECT_TRUE(s->serveReturned());
  EXPECT_TRUE(s->result());
  EXPECT_TRUE(idle.closedByServer());

  release.set();
  auto a = busy.read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "/slow");
  // The handler was running before shutdown, yet its answer tells the client that the connection
  // will not be kept.
  EXPECT_EQ(a->header("Connection"), "close");
  EXPECT_TRUE(busy.closedByServer());
  EXPECT_EQ(feed.closes.get(), 0);  // the stream lives on while the grace period runs

  // Destroying the server ends the grace period at once.
  auto destroyed = std::async(std::launch::async, [&] { s.reset(); });
  ASSERT_EQ(destroyed.wait_for(kHang), std::future_status::ready);
  EXPECT_TRUE(stream.closedByServer());
  EXPECT_EQ(feed.closes.get(), 1);
}

TEST(HttpServer, EndOfGraceClosesStreamsAndEndsRunningRequests) {
  Feed feed;
  Flag started;
  std::promise<bool> ended;
  Served s([&](Request& r) -> Reply {
    if (r.path == "/events") return feed.stream(0ms);
    started.set();
    ended.set_value(r.ctx.waitFor(kHang));
    return Response{200, {}, "late"};
  });
  Client stream(s.port());
  ASSERT_TRUE(stream.send(get("/events")));
  ASSERT_TRUE(stream.readHead());
  Client busy(s.port());
  ASSERT_TRUE(busy.send(get("/wait")));
  ASSERT_TRUE(started.wait());

  // The handler waits up to ten seconds for its context, far beyond these 30 ms, so a true from
  // the promise means that the end of the grace period ended the context.
  s.server().shutdown(30ms);
  EXPECT_TRUE(s.serveReturned());
  EXPECT_TRUE(stream.closedByServer());
  EXPECT_TRUE(feed.closes.waitFor(1));
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(kHang), std::future_status::ready);
  EXPECT_TRUE(f.get());
  EXPECT_TRUE(busy.closedByServer());
}

TEST(HttpServer, DestructionDoesNotWaitForeverForAHandlerThatIgnoresItsContext) {
  // Shared with the handler, which outlives the server here.
  auto release = std::make_shared<Flag>();
  auto started = std::make_shared<Flag>();
  auto returned = std::make_shared<Flag>();
  auto s = std::make_unique<Served>([release, started, returned](Request&) -> Reply {
    started->set();
    release->wait();
    returned->set();
    return Response{};
  });
  Client c(s->port());
  ASSERT_TRUE(c.send(get("/stuck")));
  ASSERT_TRUE(started->wait());
  auto destroyed = std::async(std::launch::async, [&] { s.reset(); });
  EXPECT_EQ(destroyed.wait_for(kHang), std::future_status::ready);
  EXPECT_TRUE(c.closedByServer());
  // Lets the stuck handler finish and then waits for it, so that it does not linger into the
  // following tests.
  release->set();
  EXPECT_TRUE(returned->wait());
}

TEST(HttpServer, ListenReportsTheSystemsReason) {
  Served taken([](Request&) -> Reply { return Response{}; });
  HttpServer other([](Request&) -> Reply { return Response{}; });
  std::string port = std::to_string(taken.port());
  // The port is held by the other server for the whole test, so the bind is certain to fail, and
  // the text must name the address, the step and the system's reason.
  auto st = other.listen("127.0.0.1:" + port);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "listen tcp 127.0.0.1:" + port + ": bind: address already in use");

  struct Case {
    std::string address, error;
  };
  // These fail while the address is being parsed. An IPv6 address needs brackets because its own
  // colons cannot be told from the one before the port, and 99999 is above 65535, the highest
  // port.
  const Case cases[] = {
      {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
      {"::1:80", "listen tcp: address ::1:80: too many colons in address"},
      {"127.0.0.1:99999", "listen tcp: address 99999: invalid port"},
      {"[::1:80", "listen tcp: address [::1:80: missing ']' in address"},
  };
  for (const auto& tc : cases) {
    HttpServer srv([](Request&) -> Reply { return Response{}; });
    auto r = srv.listen(tc.address);
    ASSERT_FALSE(r) << tc.address;
    EXPECT_EQ(r.error().text(), tc.error);
  }
}

TEST(HttpServer, ListensOnIPv6Loopback) {
  Served s([](Request&) -> Reply { return Response{200, {}, "six"}; }, {}, "[::1]:0");
  ASSERT_NE(s.port(), 0);
  Client c(s.port(), true);
  ASSERT_TRUE(c.send(get("/")));
  auto a = c.read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "six");
}

TEST(HttpServer, ServeReturnsAtOnceAfterShutdown) {
  HttpServer srv([](Request&) -> Reply { return Response{}; });
  ASSERT_TRUE(srv.listen("127.0.0.1:0"));
  // Shutdown comes before serve() here, so it has to be remembered: a server that acted only on a
  // shutdown arriving while it serves would block this call for good.
  srv.shutdown(0ms);
  EXPECT_TRUE(srv.serve());
}

// Past their limits, the oldest connections that showed the token give way to newcomers: one waiting
// for its next request or holding a stream goes at once, one being served once it has its answer.
// Kept connections and streams are counted apart.
TEST(HttpServer, PastTheirLimitsTheOldestTrustedConnectionsGiveWay) {
  HttpOptions limits = patient();
  // Two places of each kind, so the third connection or stream is the first to push one out. No
  // guard is passed, and the test relies on such connections counting towards these limits.
  limits.keptLimit = 2;
  limits.streamLimit = 2;
  Flag release;
  Counter slowStarted, streamsClosed;
  Served s(
      [&](Request& r) -> Reply {
        if (r.path == "/events") {
          Stream st;
          st.head = Response{200, {{"Content-Type", "text/event-stream"}}, ""};
          st.tickEvery = 20ms;
          st.tick = [](std::string& out) { out += ": ping\n\n"; };
          st.close = [&] { streamsClosed.add(); };
          return st;
        }
        if (r.path == "/slow") {
          slowStarted.add();
          release.wait();
        }
        return Response{200, {}, "ok"};
      },
      limits);
  // Answered, and counted among the kept connections: a connection joins their line once its answer
  // is written, which its client may read first.
  auto served = [](Client& c, std::string_view target) {
    if (!c.send(get(target))) return false;
    auto a = c.read();
    // The client can read its answer before the server has put the connection in line. Waiting
    // until the other threads sleep fixes the order of the line, on which the checks below depend.
    return a && a->status == 200 && eventually(othersAsleep, kHang);
  };

  Client a(s.port()), b(s.port()), c(s.port());
  ASSERT_TRUE(served(a, "/"));
  ASSERT_TRUE(served(b, "/"));
  // The line grows to a, b, c, one more than the limit, so a goes. Later d pushes out b, and e
  // puts c at the front while its slow request is still running, which leaves d and e at the end.
  ASSERT_TRUE(served(c, "/"));
  EXPECT_TRUE(a.closedByServer()) << "the oldest kept connection, waiting for a request, stayed";
  ASSERT_TRUE(c.send(get("/slow")));
  ASSERT_TRUE(slowStarted.waitFor(1));
  Client d(s.port());
  ASSERT_TRUE(served(d, "/"));
  EXPECT_TRUE(b.closedByServer());
  // c, being served, is the oldest now: it goes once it has its answer. The server reads e's second
  // request only after e joined the kept connections, which told c to go before c's answer was ready.
  Client e(s.port());
  ASSERT_TRUE(served(e, "/"));
  ASSERT_TRUE(served(e, "/"));
  release.set();
  auto slow = c.read();
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->body, "ok");
  EXPECT_EQ(slow->header("Connection"), "close");
  EXPECT_TRUE(c.closedByServer());

  Client s1(s.port()), s2(s.port()), s3(s.port());
  for (Client* stream : {&s1, &s2, &s3}) {
    ASSERT_TRUE(stream->send(get("/events")));
    ASSERT_TRUE(stream->readHead());
  }
  EXPECT_TRUE(s1.closedByServer()) << "the oldest stream stayed";
  EXPECT_TRUE(streamsClosed.waitFor(1));
  // A further chunk, here a tick, shows that the two younger streams are still being served.
  for (Client* stream : {&s2, &s3}) EXPECT_TRUE(stream->readChunk());
  // Streams take no room from the kept connections.
  EXPECT_TRUE(served(d, "/"));
  EXPECT_TRUE(served(e, "/"));
}

TEST(HttpServer, EveryPhaseButAnOpenStreamHasADeadline) {
  // The header and untrusted limits stay at ten minutes, so that a close within the test must come
  // from the limit of the phase being tested.
  const HttpOptions quick{.headerTimeout = 10min, .bodyTimeout = 100ms, .handlerTimeout = 100ms,
                          .writeTimeout = 100ms, .idleTimeout = 100ms, .untrustedTimeout = 10min};
  Feed feed;
  std::promise<bool> handlerEnded;
  Served s(
      [&](Request& r) -> Reply {
        if (r.path == "/events") return feed.stream(20ms);
        if (r.path == "/slow") {
          // A promise can be set once, so just one request in this test may ask for this path.
          handlerEnded.set_value(r.ctx.waitFor(kHang));
          return Response{200, {}, "late"};
        }
        return Response{200, {}, "ok"};
      },
      quick);
  {
    SCOPED_TRACE("idle after an answer");
    Client c(s.port());
    ASSERT_TRUE(c.send(get("/")));
    ASSERT_TRUE(c.read());
    EXPECT_TRUE(c.closedByServer());
  }
  {
    SCOPED_TRACE("a body that stops coming");
    Client c(s.port());
    // Two of the ten announced bytes arrive, which leaves the server in the middle of the body.
    ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab"));
    EXPECT_TRUE(c.closedByServer());
  }
  {
    SCOPED_TRACE("a handler that never answers");
    Client c(s.port());
    ASSERT_TRUE(c.send(get("/slow")));
    auto ended = handlerEnded.get_future();
    ASSERT_EQ(ended.wait_for(kHang), std::future_status::ready);
    EXPECT_TRUE(ended.get());
    EXPECT_TRUE(c.closedByServer());
  }
  {
    SCOPED_TRACE("an answer the client does not take");
    // Uses a server of its own in which only the write limit is short, so no other deadline can
    // explain the reset.
    HttpOptions writeOnly = patient();
    writeOnly.writeTimeout = 100ms;
    // 32 MiB is meant to be more than the socket buffers on both sides can take in, so the server
    // is still writing when the client stops reading.
    const std::string big(32 << 20, 'x');
    Served bigServer([&](Request&) -> Reply { return Response{200, {}, big}; }, writeOnly);
    Client c(bigServer.port());
    c.shrinkReceiveBuffer();
    ASSERT_TRUE(c.send(get("/big")));
    EXPECT_TRUE(c.resetByServer());
  }
  {
    SCOPED_TRACE("an open stream outlives them all");
    Client c(s.port());
    ASSERT_TRUE(c.send(get("/events")));
    ASSERT_TRUE(c.readHead());
    std::string got;
    for (int pings = 0; pings < 20;) {  // 20 ticks of 20 ms: well past every limit above
      auto chunk = c.readChunk();
      ASSERT_TRUE(chunk) << "stream closed after " << pings << " pings";
      got += *chunk;
      // A ping record is 8 characters long, two of them line feeds. One chunk may hold several or
      // end inside one, so whole records are counted in the collected text and not per chunk.
      for (size_t at; (at = got.find(": ping\n\n")) != std::string::npos; ++pings) got.erase(0, at + 8);
    }
  }
}

}  // namespace
}  // namespace tormel::server
