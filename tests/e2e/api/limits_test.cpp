// What a local process without the token can make the core do: requests refused from their head,
// framing it cannot get wrong, and connections it cannot pile up.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "api_helpers.h"
#include "base/descriptors.h"
#include "base/eventually.h"
#include "base/runner.h"

namespace tormel::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One raw connection to the core. Reads give up after `patience`: well below the core's 10 s limit on
// a request's head, so an answer proves the core did not wait for a deadline.
class Raw {
 public:
  explicit Raw(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Raw() { ::close(fd_); }
  Raw(const Raw&) = delete;

  bool connected() const { return connected_; }

  // The server has closed the connection (now, without waiting).
  bool closed() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) != 1) return false;
    char c;
    return ::recv(fd_, &c, 1, MSG_DONTWAIT) <= 0;
  }

  // The server has answered or closed the connection (now, without waiting); once true, stays true.
  bool heard() {
    pollfd p{fd_, POLLIN, 0};
    if (!heard_ && ::poll(&p, 1, 0) == 1) {
      char buf[4096];
      heard_ = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT) >= 0;
    }
    return heard_;
  }

  // Takes what the server sent, without waiting; false once the server has ended the connection,
  // with a reset too.
  bool collect() {
    char buf[4096];
    while (!ended_) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n <= 0) ended_ = true;
      else got_.append(buf, static_cast<size_t>(n));
    }
    return false;
  }
  const std::string& got() const { return got_; }

  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Everything until the server closes the connection; `closed` tells whether it did in time.
  std::string readToEnd(bool& closed, std::chrono::milliseconds patience = 5s) {
    auto deadline = Clock::now() + patience;
    std::string got;
    closed = false;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{fd_, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return got;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed = true;
        return got;
      }
      got.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool heard_ = false;
  std::string got_;
  bool ended_ = false;
};

class ApiLimits : public SharedCoreTest {
 protected:
  static std::string host() { return "Host: 127.0.0.1:" + std::to_string(core_->port) + "\r\n"; }
  static std::string auth() { return "Authorization: Bearer " + core_->token + "\r\n"; }
};

TEST_F(ApiLimits, RefusalsAreAnsweredFromTheHeadAndClose) {
  struct Case {
    const char* name;
    std::string head;
    std::string status;
  } cases[] = {
      {"no token, a large body announced",
       "POST /connect HTTP/1.1\r\n" + host() + "Content-Type: application/json\r\nContent-Length: 104857600\r\n"
       "Expect: 100-continue\r\n\r\n", "HTTP/1.1 401 "},
      {"no token, chunked", "PUT /settings HTTP/1.1\r\n" + host() + "Transfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 401 "},
      {"wrong host", "POST /connect HTTP/1.1\r\nHost: evil.example\r\n" + auth() + "Content-Length: 1048576\r\n\r\n",
       "HTTP/1.1 403 "},
      {"foreign origin", "POST /connect HTTP/1.1\r\n" + host() + auth() + "Origin: http://evil.example\r\n"
       "Content-Length: 1048576\r\n\r\n", "HTTP/1.1 403 "},
      {"no token, no body", "GET /state HTTP/1.1\r\n" + host() + "\r\n", "HTTP/1.1 401 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Raw r(core_->port);
    ASSERT_TRUE(r.send(c.head));  // the body is never sent
    bool closed = false;
    std::string got = r.readToEnd(closed);
    EXPECT_TRUE(got.starts_with(c.status)) << got.substr(0, 80);  // never "100 Continue" first
    EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
    EXPECT_TRUE(closed);
  }
  EXPECT_EQ(core_->call("GET", "/health").status, 200);
}

TEST_F(ApiLimits, FramingThatCouldMisleadIsRefusedAtOnce) {
  auto post = [](const std::string& extra, const std::string& body) {
    return "POST /login/code HTTP/1.1\r\n" + host() + auth() + "Content-Type: application/json\r\n" + extra + "\r\n" +
           body;
  };
  struct Case {
    const char* name;
    std::string request;
    std::string status;
  } cases[] = {
      {"a header field of 100 KiB", "GET /state HTTP/1.1\r\n" + host() + auth() + "X-Big: " +
                                        std::string(100 << 10, 'b') + "\r\n\r\n", "HTTP/1.1 431 "},
      {"a header field of 1 MiB", "GET /state HTTP/1.1\r\n" + host() + auth() + "X-Big: " +
                                      std::string(1 << 20, 'b') + "\r\n\r\n", "HTTP/1.1 431 "},
      {"chunk lines ended by a bare line feed", post("Transfer-Encoding: chunked\r\n", "2\n{}\n0\n\n"), "HTTP/1.1 400 "},
      {"oversize trailer", post("Transfer-Encoding: chunked\r\n", "2\r\n{}\r\n0\r\nX-T: " + std::string(200 << 10, 't')),
       "HTTP/1.1 431 "},
      {"unknown transfer coding", post("Transfer-Encoding: gzip\r\n", "{}"), "HTTP/1.1 400 "},
      {"a coding before chunked", post("Transfer-Encoding: gzip, chunked\r\n", "2\r\n{}\r\n0\r\n\r\n"), "HTTP/1.1 400 "},
      {"two host headers", "GET /state HTTP/1.1\r\n" + host() + host() + auth() + "\r\n", "HTTP/1.1 400 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Raw r(core_->port);
    std::thread sender([&] { r.send(c.request); });  // the core may stop reading part-way
    bool closed = false;
    std::string got = r.readToEnd(closed);
    sender.join();
    EXPECT_TRUE(got.starts_with(c.status)) << got.substr(0, 200);
    EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got.substr(0, 200);
    EXPECT_TRUE(closed);
  }
  EXPECT_EQ(core_->call("GET", "/health").status, 200);
}

TEST_F(ApiLimits, AbsoluteTargetsAreRoutedByTheirPath) {
  std::string authority = "127.0.0.1:" + std::to_string(core_->port);
  struct Case {
    std::string target, extra;
    std::string status, body;
  } cases[] = {
      {"http://" + authority + "/health", "", "HTTP/1.1 200 ", "{\"mock\":true,\"ok\":true,\"version\":\"1.0.0\"}\n"},
      {"http://" + authority + "/state?x=1", auth(), "HTTP/1.1 200 ", "{\"status\":\"signedOut\""},
      {"http://" + authority + "/state", "", "HTTP/1.1 401 ", errorBody("unauthorized")},
      // The target's authority is the request's host, whatever the Host header says.
      {"http://evil.example/state", auth(), "HTTP/1.1 403 ", errorBody("bad_host")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Raw r(core_->port);
    ASSERT_TRUE(r.send("GET " + c.target + " HTTP/1.1\r\n" + host() + c.extra + "Connection: close\r\n\r\n"));
    bool closed = false;
    std::string got = r.readToEnd(closed);
    EXPECT_TRUE(got.starts_with(c.status)) << got;
    EXPECT_NE(got.find("\r\n\r\n" + c.body), std::string::npos) << got;
  }
}

// At a 256-descriptor limit, idle connections without the token cannot crowd out the desktop program:
// once the core has them all, it keeps no more of them than its 128 places, and the owner is served.
TEST(ApiLimitsAlone, IdleConnectionsWithoutTokenDoNotStarveTheApi) {
  MockCore core;
  ASSERT_FALSE(core.token.empty()) << core.proc->log();
  rlimit low{256, 256};
  ASSERT_EQ(::prlimit(core.proc->pid(), RLIMIT_NOFILE, &low, nullptr), 0);

  std::vector<std::unique_ptr<Raw>> idle;
  for (int i = 0; i < 300; ++i) {
    idle.push_back(std::make_unique<Raw>(core.port));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  ASSERT_TRUE(eventually([&] {
    return std::count_if(idle.begin(), idle.end(), [](auto& r) { return r->closed(); }) >= 300 - 128;
  }, 30s));
  // Well within the 10 s that the idle ones would take to time out by themselves.
  auto r = httpRequest(core.port, HttpCall{.path = "/state", .headers = {{"Authorization", "Bearer " + core.token}}}, 5s);
  EXPECT_EQ(r.status, 200) << core.proc->log();
}

// launchd gives the core a soft limit of 256 descriptors: the core lets itself have its hard limit.
TEST(ApiLimitsAlone, TheCoreTakesItsHardDescriptorLimitAtStart) {
  rlimit mine{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  const rlim_t hard = std::min<rlim_t>(mine.rlim_max, 4096);
  if (hard <= 256) GTEST_SKIP() << "a hard limit of " << hard << " leaves nothing to raise";
  MockCore core({}, {"prlimit", "--nofile=256:" + std::to_string(hard), "--"});
  ASSERT_FALSE(core.token.empty()) << core.proc->log();
  rlimit now{};
  ASSERT_EQ(::prlimit(core.proc->pid(), RLIMIT_NOFILE, nullptr, &now), 0);
  EXPECT_EQ(now.rlim_cur, hard);
}

// With no more than 256 descriptors at all, a process holding the token cannot lock the owner out by
// holding more event streams, or more kept-alive connections between two requests, than the core can
// keep open: each is answered, the oldest give way, and the owner's new connection is served.
TEST(ApiLimitsAlone, ConnectionsHeldWithTheTokenDoNotLockTheOwnerOut) {
  struct Case {
    const char* name;
    std::string path;
  } cases[] = {{"event streams", "/events"}, {"kept-alive connections", "/state"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MockCore core({}, {"prlimit", "--nofile=256:256", "--"});
    ASSERT_FALSE(core.token.empty()) << core.proc->log();
    const std::string request = std::string("GET ") + c.path + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                std::to_string(core.port) + "\r\nAuthorization: Bearer " + core.token + "\r\n\r\n";
    std::vector<std::unique_ptr<Raw>> held;
    for (int i = 0; i < 300; ++i) {
      held.push_back(std::make_unique<Raw>(core.port));
      ASSERT_TRUE(held.back()->connected()) << i;
      ASSERT_TRUE(held.back()->send(request)) << i;
    }
    ASSERT_TRUE(eventually([&] { return std::all_of(held.begin(), held.end(), [](auto& r) { return r->heard(); }); }, 30s))
        << std::count_if(held.begin(), held.end(), [](auto& r) { return r->heard(); }) << " of 300 answered";
    auto r = httpRequest(core.port, HttpCall{.path = "/state", .headers = {{"Authorization", "Bearer " + core.token}}}, 5s);
    EXPECT_EQ(r.status, 200) << core.proc->log();
  }
}

// Moves this thread, and the processes and threads it starts from now on, into a network namespace of
// its own with the loopback interface up and `address` laid on it; back where it was at the end.
class OwnNetwork {
 public:
  explicit OwnNetwork(const std::string& address) {
    if (::geteuid() != 0) {
      why = "needs root";
      return;
    }
    saved_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (saved_ < 0 || ::unshare(CLONE_NEWNET) != 0) {
      why = "cannot create a network namespace";
      return;
    }
    entered_ = true;
    for (auto args : std::vector<std::vector<std::string>>{{"link", "set", "lo", "up"},
                                                           {"addr", "add", address + "/32", "dev", "lo"}}) {
      auto r = execRunner().run(Context::background(), Command{"ip", args});
      if (r.err) why = "ip: " + r.combined();
    }
  }
  ~OwnNetwork() {
    if (entered_) ::setns(saved_, CLONE_NEWNET);
    if (saved_ >= 0) ::close(saved_);
  }
  std::string why;  // empty once in place

 private:
  int saved_ = -1;
  bool entered_ = false;
};

// A TCP server that accepts connections and holds them open until it goes.
class Holder {
 public:
  explicit Holder(const std::string& ip) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 1024) != 0) return;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    accepter_ = std::thread([this] {
      for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) held_.push_back(c);
    });
  }
  ~Holder() {
    ::shutdown(fd_, SHUT_RDWR);
    if (accepter_.joinable()) accepter_.join();
    for (int c : held_) ::close(c);
    ::close(fd_);
  }
  uint16_t port = 0;

 private:
  int fd_ = -1;
  std::thread accepter_;
  std::vector<int> held_;  // the accepter's alone until it has ended
};

size_t openDescriptors(pid_t pid) {
  std::error_code ec;
  auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
  return ec ? 0 : static_cast<size_t>(std::distance(it, std::filesystem::directory_iterator()));
}

// At a 256-descriptor limit in proxy mode, a local user without the token asks the core's local proxy
// for more tunnels than fit: the proxy serves as many as its share of the descriptors allows and closes
// the others at once, and the owner's new connection is served. The proxy reaches no address of this
// machine, so the tunnels lead to an address of a network namespace of the test's own.
TEST(ApiLimitsAlone, ProxyTunnelsBeyondTheirShareDoNotLockTheOwnerOut) {
  const std::string site = "198.51.100.7";
  OwnNetwork net(site);
  if (!net.why.empty()) GTEST_SKIP() << net.why;
  Holder holder(site);
  ASSERT_NE(holder.port, 0);
  const size_t limit = 256;
  MockCore core({}, {"prlimit", "--nofile=" + std::to_string(limit) + ":" + std::to_string(limit), "--"});
  ASSERT_FALSE(core.token.empty()) << core.proc->log();
  ASSERT_EQ(signIn(core, "ana@example.org").status, 200);
  ASSERT_EQ(core.call("POST", "/connect", R"({"country":"FR","mode":"proxy"})").status, 202);
  json::Value state;
  ASSERT_TRUE(eventually([&] {
    state = parsed(core.call("GET", "/state"));
    return textAt(state, {"status"}) == "connected";
  }, 30s)) << state.dump();
  const int proxyPort = std::stoi(textAt(state, {"proxy", "port"}));

  const std::string established = "HTTP/1.1 200 Connection Established\r\n\r\n";
  const std::string connect = "CONNECT " + site + ":" + std::to_string(holder.port) + " HTTP/1.1\r\n\r\n";
  std::vector<std::unique_ptr<Raw>> tunnels;
  for (int i = 0; i < 300; ++i) {
    tunnels.push_back(std::make_unique<Raw>(proxyPort));
    ASSERT_TRUE(tunnels.back()->connected()) << i;
    ASSERT_TRUE(tunnels.back()->send(connect)) << i;
  }
  // Each one established, or closed.
  size_t open = 0, waiting = 0;
  auto count = [&] {
    open = waiting = 0;
    for (auto& t : tunnels) {
      if (!t->collect()) continue;
      if (t->got() == established) open++;
      else waiting++;
    }
    return waiting == 0;
  };
  EXPECT_TRUE(eventually(count, 30s)) << waiting << " neither served nor closed, the core holding "
                                      << openDescriptors(core.proc->pid()) << " descriptors";
  EXPECT_EQ(open, DescriptorBudget::of(limit).proxyClients);

  auto r = httpRequest(core.port, HttpCall{.path = "/state", .headers = {{"Authorization", "Bearer " + core.token}}}, 5s);
  EXPECT_EQ(r.status, 200) << core.proc->log();
}

}  // namespace
}  // namespace tormel::e2e
