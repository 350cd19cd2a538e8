// The proxy end to end on loopback: raw client sockets in front, the simulated proxy tunnel behind,
// whose dial hook sends a few test names to local origin servers and fails every other destination.
#include "proxy/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/eventually.h"
#include "base/fd.h"
#include "net/dial.h"
#include "netstack/testpeer.h"
#include "tunnel/mock.h"

namespace tormel::proxy {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

constexpr auto Bound = 5s;  // the longest any step may take before the test fails

// ---- raw sockets ----

int connectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{std::chrono::duration_cast<std::chrono::seconds>(Bound).count(), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

bool sendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

// Everything until the peer closes; "<timeout>" appended if it does not within the bound.
std::string readToEnd(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return out;
    if (n < 0) return out + "<timeout>";
    out.append(buf, n);
  }
}

std::string readN(int fd, size_t want) {
  std::string out;
  char buf[4096];
  while (out.size() < want) {
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, want - out.size()), 0);
    if (n <= 0) break;
    out.append(buf, n);
  }
  return out;
}

// A client with a tunnel through the proxy on port to echo.test:7, which the test routes; -1 without.
int echoTunnel(uint16_t port) {
  int fd = connectTo(port);
  sendAll(fd, "CONNECT echo.test:7 HTTP/1.1\r\n\r\n");
  if (readN(fd, 39) == "HTTP/1.1 200 Connection Established\r\n\r\n") return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// A head, byte by byte so that nothing behind it is taken; what came if it ended before the blank line.
std::string readHead(int fd) {
  std::string head;
  char c;
  while (!head.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1) head += c;
  return head;
}

// A response head and, after it, its body of Content-Length bytes; interim (1xx) heads before it too.
std::string readResponse(int fd) {
  std::string out, head;
  do {
    head = readHead(fd);
    out += head;
  } while (head.ends_with("\r\n\r\n") && head.size() > 9 && head.starts_with("HTTP/1.") && head[9] == '1');
  auto at = head.find("Content-Length: ");
  if (at != std::string::npos) out += readN(fd, std::stoul(head.substr(at + 16)));
  return out;
}

// Everything sent on fd, its end included, has reached the peer's side.
bool allAcknowledged(int fd) {
  int unacked = -1;
  return ::ioctl(fd, SIOCOUTQ, &unacked) == 0 && unacked == 0;
}

// Bytes in which a loss or a reordering shows.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 2654435761u) >> 13);
  return s;
}

struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  operator int() const { return fd; }
};

// ---- origin servers ----

// A loopback server running handler on a thread of its own for each connection it accepts; the
// connection is closed when the handler returns (with a reset, as a site's, when a request is unread).
class Origin {
 public:
  using Handler = std::function<void(int fd)>;
  explicit Origin(Handler h) : handler_(std::move(h)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(listener_, 512);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard lk(mu_);
        accepted++;
        latest_ = c;
        fds_.insert(c);
        threads_.emplace_back([this, c] {
          handler_(c);
          std::lock_guard lk(mu_);
          fds_.erase(c);
          ::close(c);
        });
      }
    });
  }
  ~Origin() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lk(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
    ::close(listener_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port); }
  int connections() {
    std::lock_guard lk(mu_);
    return accepted;
  }
  // The connection it accepted last.
  int latest() {
    std::lock_guard lk(mu_);
    return latest_;
  }

  uint16_t port = 0;

 private:
  Handler handler_;
  int listener_ = -1;
  std::thread acceptor_;
  std::mutex mu_;
  int accepted = 0;
  int latest_ = -1;
  std::set<int> fds_;  // open connections
  std::list<std::thread> threads_;
};

// One request read by an origin: its head and a Content-Length or chunked body, raw.
std::string readRequest(int fd) {
  std::string req = readHead(fd);
  if (!req.ends_with("\r\n\r\n")) return req;
  if (auto at = req.find("Content-Length: "); at != std::string::npos) return req + readN(fd, std::stoul(req.substr(at + 16)));
  if (req.find("Transfer-Encoding: chunked") != std::string::npos) {
    char c;
    while (!req.ends_with("\r\n0\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1) req += c;
  }
  return req;
}

void echo(int fd) {
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) sendAll(fd, std::string_view(buf, n));
  ::shutdown(fd, SHUT_WR);
}

// ---- the proxy under test ----

class ProxyTest : public ::testing::Test {
 protected:
  void start(Limits limits = {}) {
    ASSERT_TRUE(tun->up(Context::background(), tunnel::Config{}));
    tun->setAsyncDial([this](const Context& ctx, const std::string& network, const std::string& address,
                             net::AsyncDialDone done) {
      std::lock_guard lk(mu);
      asked.push_back(address);
      if (hang) {
        // A tunnel whose peer never answers: only the context ends the attempt.
        auto held = std::make_shared<net::AsyncDialDone>(std::move(done));
        holds.push_back(ctx.onDone([this, held, ctx] { net::failDialLater(*loops, std::move(*held), ctx.err()); }));
        return;
      }
      if (stuck) {
        // A dialer that ends its attempt only when the test lets it.
        stuckDials.push_back(std::move(done));
        return;
      }
      auto it = routes.find(address);
      if (it == routes.end()) return net::failDialLater(*loops, std::move(done), Error("injoignable"));
      net::asyncDialDirect(*loops, ctx, network, it->second, std::move(done));
    });
    auto s = Listen(tun, loops, limits);
    ASSERT_TRUE(s) << s.error().text();
    srv = *s;
  }
  void TearDown() override {
    releaseStuckDials();
    if (srv) {
      EXPECT_TRUE(srv->close());
    }
  }
  void releaseStuckDials() {
    std::lock_guard lk(mu);
    for (auto& done : stuckDials) net::failDialLater(*loops, std::move(done), Error("injoignable"));
    stuckDials.clear();
  }
  void route(const std::string& name, const Origin& o) {
    std::lock_guard lk(mu);
    routes[name] = o.address();
  }
  std::vector<std::string> dialled() {
    std::lock_guard lk(mu);
    return asked;
  }
  void setHang(bool on) {
    std::lock_guard lk(mu);
    hang = on;
  }
  int client() { return connectTo(srv->port()); }

  std::shared_ptr<net::Loops> loops = std::make_shared<net::Loops>();
  std::shared_ptr<tunnel::MockProxyTunnel> tun = tunnel::NewMockProxyTunnel(loops);
  std::shared_ptr<Server> srv;
  std::mutex mu;
  std::map<std::string, std::string> routes;
  std::vector<std::string> asked;
  bool hang = false;
  std::vector<Registration> holds;
  bool stuck = false;
  std::vector<net::AsyncDialDone> stuckDials;
};

std::string reply(int status, const std::string& reason, const std::string& tag, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nX-Tormel-Proxy: " + tag +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size() + 1) +
         "\r\nConnection: close\r\n\r\n" + body + "\n";
}

const std::string Unreachable = "Tormel : ce site est injoignable par le tunnel, rien ne sort en direct";
const std::string Refused = reply(403, "Forbidden", "refused", "destination locale refusée");
const std::string Socks = "\x05\x01\x00"s;  // greeting offering no authentication

std::string socksReply(char code) { return "\x05"s + code + "\x00\x01\x00\x00\x00\x00\x00\x00"s; }
std::string socksName(const std::string& name, uint16_t port) {
  return "\x05\x01\x00\x03"s + char(name.size()) + name + char(port >> 8) + char(port & 0xff);
}

TEST_F(ProxyTest, ListensOnLoopbackAndClosesTwice) {
  start();
  EXPECT_EQ(srv->addr().ip.str(), "127.0.0.1");
  EXPECT_GT(srv->port(), 0);
  EXPECT_EQ(srv->addr().port, srv->port());
  EXPECT_TRUE(srv->close());
  EXPECT_TRUE(srv->close());
  EXPECT_EQ(connectTo(srv->port()), -1);
}

// Every SOCKS5 answer, byte for byte; a refused destination is never dialled.
TEST_F(ProxyTest, Socks5NegotiationAndReplies) {
  start();
  struct Case {
    std::string name, send, want;
    std::string dial;  // what the tunnel is asked for, if anything
  } cases[] = {
      {"only username/password offered", "\x05\x01\x02"s, "\x05\xff"s},
      {"no method at all", "\x05\x00"s, "\x05\xff"s},
      {"request of version 4", Socks + "\x04\x01\x00\x01\x01\x02\x03\x04\x00\x50"s, "\x05\x00"s},
      {"BIND", Socks + "\x05\x02\x00\x01\x01\x02\x03\x04\x00\x50"s, "\x05\x00"s + socksReply(7)},
      {"UDP ASSOCIATE", Socks + "\x05\x03\x00\x01\x01\x02\x03\x04\x00\x50"s, "\x05\x00"s + socksReply(7)},
      {"address type 2", Socks + "\x05\x01\x00\x02\x01\x02\x03\x04\x00\x50"s, "\x05\x00"s + socksReply(8)},
      {"empty name", Socks + socksName("", 80), "\x05\x00"s + socksReply(2)},
      {"LOCALHOST", Socks + socksName("LOCALHOST", 80), "\x05\x00"s + socksReply(2)},
      {"a .localhost name", Socks + socksName("db.localhost", 5432), "\x05\x00"s + socksReply(2)},
      {"127.0.0.1 as a name", Socks + socksName("127.0.0.1", 22), "\x05\x00"s + socksReply(2)},
      {"127.1 as a name", Socks + socksName("127.1", 22), "\x05\x00"s + socksReply(2)},
      {"[::1] as a name: no usable address", Socks + socksName("[::1]", 22), "\x05\x00"s + socksReply(3)},
      {"private IPv4", Socks + "\x05\x01\x00\x01\x0a\x00\x00\x01\x00\x50"s, "\x05\x00"s + socksReply(2)},
      {"IPv4-mapped private address",
       Socks + "\x05\x01\x00\x04"s + std::string(10, '\0') + "\xff\xff\xc0\xa8\x01\x01\x01\xbb"s,
       "\x05\x00"s + socksReply(2)},
      {"IPv6 link-local", Socks + "\x05\x01\x00\x04\xfe\x80"s + std::string(13, '\0') + "\x01\x00\x16"s,
       "\x05\x00"s + socksReply(2)},
      {"shared address space, unreachable", Socks + "\x05\x01\x00\x01\x64\x40\x00\x01\x01\xbb"s,
       "\x05\x00"s + socksReply(3), "100.64.0.1:443"},
      {"public IPv6, unreachable",
       Socks + "\x05\x01\x00\x04\x20\x01\x0d\xb8"s + std::string(11, '\0') + "\x01\x00\x50"s,
       "\x05\x00"s + socksReply(3), "[2001:db8::1]:80"},
      {"IPv4-mapped public address", Socks + "\x05\x01\x00\x04"s + std::string(10, '\0') + "\xff\xff\x08\x08\x08\x08\x00\x35"s,
       "\x05\x00"s + socksReply(3), "8.8.8.8:53"},
      {"public name, unreachable", Socks + socksName("example.net", 80), "\x05\x00"s + socksReply(3), "example.net:80"},
      // No host name holds a control byte or a space: refused like the other destinations we never dial.
      {"name with a NUL byte", Socks + socksName("localhost\0.net"s, 80), "\x05\x00"s + socksReply(2)},
      {"name with a space", Socks + socksName("exa mple.net", 80), "\x05\x00"s + socksReply(2)},
      {"name with a tab", Socks + socksName("example.net\t", 80), "\x05\x00"s + socksReply(2)},
      {"name with CR LF", Socks + socksName("example.net\r\nX: y", 80), "\x05\x00"s + socksReply(2)},
      {"name with 0x01", Socks + socksName("\x01" "example.net", 80), "\x05\x00"s + socksReply(2)},
      {"name with DEL", Socks + socksName("example\x7f.net", 80), "\x05\x00"s + socksReply(2)},
      // Short negotiations: the client stops sending; the proxy closes without more.
      {"greeting cut short", "\x05"s, ""},
      {"methods cut short", "\x05\x03\x00"s, ""},
      {"request cut short", Socks + "\x05\x01"s, "\x05\x00"s},
      {"name cut short", Socks + "\x05\x01\x00\x03\x0a" "exam"s, "\x05\x00"s},
      {"port cut short", Socks + "\x05\x01\x00\x01\x01\x02\x03\x04\x00"s, "\x05\x00"s},
  };
  for (const auto& c : cases) {
    asked.clear();
    Fd fd(client());
    sendAll(fd, c.send);
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(readToEnd(fd), c.want) << c.name;
    EXPECT_EQ(dialled(), c.dial.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.dial}) << c.name;
  }
}

TEST_F(ProxyTest, Socks5RelaysEarlyBytesFirstAndHalfCloses) {
  Origin origin(echo);
  start();
  route("echo.test:7", origin);
  Fd fd(client());
  // Greeting, request and the first data in one packet.
  sendAll(fd, Socks + socksName("echo.test", 7) + "early");
  EXPECT_EQ(readN(fd, 12), "\x05\x00"s + socksReply(0));
  EXPECT_EQ(readN(fd, 5), "early");
  sendAll(fd, "later");
  EXPECT_EQ(readN(fd, 5), "later");
  // Our end of input reaches the origin, which ends in turn.
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(readToEnd(fd), "");
}

// Megabytes both ways at once, intact and in order, whatever sizes the relay reads in.
TEST_F(ProxyTest, TunnelCarriesLargeTransfers) {
  Origin origin(echo);
  start();
  route("echo.test:7", origin);
  Fd fd(echoTunnel(srv->port()));
  ASSERT_GE(fd, 0);
  std::string data = pattern(2 << 20);
  std::thread sender([&] {
    // Uneven pieces, then the end of input.
    for (size_t at = 0, piece = 1; at < data.size(); at += piece, piece = piece * 3 % 70'001 + 1)
      sendAll(fd, std::string_view(data).substr(at, piece));
    ::shutdown(fd, SHUT_WR);
  });
  std::string back = readToEnd(fd);
  sender.join();
  EXPECT_EQ(back.size(), data.size());
  EXPECT_TRUE(back == data);
}

TEST_F(ProxyTest, Socks5TunnelDownIsUnreachable) {
  Origin origin(echo);
  start();
  route("echo.test:7", origin);
  tun->drop();
  Fd fd(client());
  sendAll(fd, Socks + socksName("echo.test", 7));
  EXPECT_EQ(readToEnd(fd), "\x05\x00"s + socksReply(3));
  EXPECT_EQ(origin.connections(), 0);
}

TEST_F(ProxyTest, ConnectReplies) {
  start();
  struct Case {
    std::string request, want, dial;
  } cases[] = {
      {"CONNECT example.com HTTP/1.1\r\n\r\n", reply(400, "Bad Request", "unreachable", "adresse invalide")},
      {"CONNECT [::1 HTTP/1.1\r\n\r\n", reply(400, "Bad Request", "unreachable", "adresse invalide")},
      {"CONNECT [::1]:443 HTTP/1.1\r\n\r\n", Refused},
      {"CONNECT 192.168.1.1:443 HTTP/1.1\r\nHost: 192.168.1.1:443\r\n\r\n", Refused},
      {"CONNECT localhost.:443 HTTP/1.1\r\n\r\n", Refused},
      {"CONNECT :443 HTTP/1.1\r\n\r\n", Refused},
      {"CONNECT example.com:443 HTTP/1.1\r\n\r\n", reply(502, "Bad Gateway", "unreachable", Unreachable),
       "example.com:443"},
      {"CONNECT [2001:db8::1]:443 HTTP/1.0\r\n\r\n", reply(502, "Bad Gateway", "unreachable", Unreachable),
       "[2001:db8::1]:443"},
  };
  for (const auto& c : cases) {
    asked.clear();
    Fd fd(client());
    sendAll(fd, c.request);
    EXPECT_EQ(readToEnd(fd), c.want) << c.request;
    EXPECT_EQ(dialled(), c.dial.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.dial});
  }
  EXPECT_EQ(Refused.substr(Refused.find("Content-Length")), "Content-Length: 28\r\nConnection: close\r\n\r\ndestination locale refusée\n");
}

TEST_F(ProxyTest, ConnectTunnelDeliversEarlyBytesFirst) {
  Origin origin(echo);
  start();
  route("echo.test:443", origin);
  Fd fd(client());
  sendAll(fd, "CONNECT echo.test:443 HTTP/1.1\r\nHost: echo.test:443\r\n\r\n\x16\x03\x01 hello"s);
  std::string established = "HTTP/1.1 200 Connection Established\r\n\r\n";
  EXPECT_EQ(readN(fd, established.size()), established);
  EXPECT_EQ(readN(fd, 9), "\x16\x03\x01 hello"s);
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(readToEnd(fd), "");
}

TEST_F(ProxyTest, ForwardingRefusals) {
  start();
  struct Case {
    std::string request, want;
  } cases[] = {
      {"GET https://example.com/ HTTP/1.1\r\nHost: example.com\r\n\r\n",
       reply(400, "Bad Request", "unreachable", "requête de proxy attendue")},
      {"GET /index.html HTTP/1.1\r\nHost: example.com\r\n\r\n",
       reply(400, "Bad Request", "unreachable", "requête de proxy attendue")},
      {"GET http://192.168.1.1/ HTTP/1.1\r\n\r\n", Refused},
      {"GET http://[::1]:8080/x HTTP/1.1\r\n\r\n", Refused},
      {"GET http://0x7f.1:8080/x HTTP/1.1\r\n\r\n", Refused},
      {"GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n\r\n",
       reply(502, "Bad Gateway", "unreachable", Unreachable)},
      // Malformed requests: closed without a reply.
      {"GET http://example.com/ HTTP/1.1\r\nX: a\rInjected: yes\r\n\r\n", ""},
      {"GET http://example.com/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\nabc", ""},
      {"GET http://example.com/ HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabc", ""},
      {"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n"s, ""},
  };
  for (const auto& c : cases) {
    Fd fd(client());
    sendAll(fd, c.request);
    EXPECT_EQ(readToEnd(fd), c.want) << c.request;
  }
  EXPECT_EQ(dialled(), std::vector<std::string>{"example.com:80"});
}

// What the destination sees and what the client gets back: hop-by-hop headers gone both ways, the
// request in origin form, the connection kept for the next request, which reuses the upstream one.
TEST_F(ProxyTest, ForwardingKeepsAliveAndRemovesHopHeaders) {
  std::mutex seenMu;
  std::vector<std::string> seen;
  Origin origin([&](int fd) {
    for (;;) {
      std::string req = readRequest(fd);
      if (req.empty()) return;
      {
        std::lock_guard lk(seenMu);
        seen.push_back(req);
      }
      sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nKeep-Alive: timeout=5\r\nConnection: keep-alive\r\n"
                  "Proxy-Authenticate: Basic\r\nX-Reply: 1\r\n\r\nhello");
    }
  });
  start();
  route("web.test:8080", origin);
  Fd fd(client());
  sendAll(fd,
          "GET http://web.test:8080/a/b?c=d#frag HTTP/1.1\r\nHost: web.test:8080\r\nProxy-Authorization: Basic eDp5\r\n"
          "Proxy-Connection: keep-alive\r\nConnection: Keep-Alive, X-Listed\r\nKeep-Alive: 300\r\nUpgrade: h2c\r\n"
          "Te: trailers\r\nTrailer: X\r\nX-Listed: stays\r\nAccept: */*\r\n\r\n");
  std::string want = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Reply: 1\r\n\r\nhello";
  EXPECT_EQ(readResponse(fd), want);
  // The destination gets the URI's host whatever the client's Host header says.
  sendAll(fd, "GET http://web.test:8080/again HTTP/1.1\r\nHost: elsewhere.test\r\n\r\n");
  EXPECT_EQ(readResponse(fd), want);
  EXPECT_EQ(origin.connections(), 1);
  // A request with a body never takes a pooled connection: it could not be sent again.
  sendAll(fd, "POST http://web.test:8080/form HTTP/1.1\r\nHost: web.test:8080\r\nContent-Length: 7\r\n\r\na=1&b=2");
  EXPECT_EQ(readResponse(fd), want);
  EXPECT_EQ(origin.connections(), 2);
  std::lock_guard lk(seenMu);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], "GET /a/b?c=d HTTP/1.1\r\nHost: web.test:8080\r\nX-Listed: stays\r\nAccept: */*\r\n\r\n");
  EXPECT_EQ(seen[1], "GET /again HTTP/1.1\r\nHost: web.test:8080\r\n\r\n");
  EXPECT_EQ(seen[2], "POST /form HTTP/1.1\r\nHost: web.test:8080\r\nContent-Length: 7\r\n\r\na=1&b=2");
}

TEST_F(ProxyTest, ForwardingCloseAndBodyFraming) {
  Origin origin([](int fd) {
    for (;;) {
      std::string req = readRequest(fd);
      if (req.empty()) return;
      if (req.starts_with("GET /chunked")) {
        sendAll(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n6\r\n world\r\n0\r\nT: 1\r\n\r\n");
      } else if (req.starts_with("GET /unsized")) {
        sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil the end");
        ::shutdown(fd, SHUT_WR);
        return;
      } else if (req.starts_with("POST /echo")) {
        std::string body = req.substr(req.find("\r\n\r\n") + 4);
        sendAll(fd, "HTTP/1.1 201 Created\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
      } else {
        sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      }
    }
  });
  start();
  route("web.test:80", origin);

  // An HTTP/1.0 request is never kept open.
  {
    Fd fd(client());
    sendAll(fd, "GET http://web.test/ HTTP/1.0\r\n\r\n");
    EXPECT_EQ(readToEnd(fd), "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  }
  // Nor one that asks to close.
  {
    Fd fd(client());
    sendAll(fd, "GET http://web.test/ HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(readToEnd(fd), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  }
  // A chunked answer is chunked again; one that ends with its connection is chunked to an HTTP/1.1
  // client, which is then closed; an HTTP/1.0 client gets it raw.
  {
    Fd fd(client());
    sendAll(fd, "GET http://web.test/chunked HTTP/1.1\r\n\r\n");
    std::string want = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
    EXPECT_EQ(readN(fd, want.size()), want);
    sendAll(fd, "GET http://web.test/unsized HTTP/1.1\r\n\r\n");
    EXPECT_EQ(readToEnd(fd),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
              "d\r\nuntil the end\r\n0\r\n\r\n");
  }
  {
    Fd fd(client());
    sendAll(fd, "GET http://web.test/unsized HTTP/1.0\r\n\r\n");
    EXPECT_EQ(readToEnd(fd), "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\nuntil the end");
  }
  // A chunked upload reaches the destination chunked; a client waiting for 100 Continue gets it.
  {
    Fd fd(client());
    sendAll(fd, "POST http://web.test/echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n");
    sendAll(fd, "2;ext\r\nde\r\n0\r\n\r\n");
    EXPECT_EQ(readResponse(fd), "HTTP/1.1 201 Created\r\nContent-Length: 20\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
    sendAll(fd, "POST http://web.test/echo HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
    EXPECT_EQ(readN(fd, 25), "HTTP/1.1 100 Continue\r\n\r\n");
    sendAll(fd, "data");
    EXPECT_EQ(readResponse(fd), "HTTP/1.1 201 Created\r\nContent-Length: 4\r\n\r\ndata");
  }
}

// A pooled connection the destination closed while idle: the next request goes over a new one.
TEST_F(ProxyTest, ForwardingRetriesAStalePooledConnection) {
  Origin origin([](int fd) {
    if (readRequest(fd).empty()) return;
    sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    ::shutdown(fd, SHUT_RDWR);  // without saying so
  });
  start();
  route("web.test:80", origin);
  Fd fd(client());
  for (int i = 0; i < 3; ++i) {
    sendAll(fd, "GET http://web.test/ HTTP/1.1\r\n\r\n");
    EXPECT_EQ(readResponse(fd), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok") << i;
  }
  EXPECT_EQ(origin.connections(), 3);
}

// A site whose connection that answered "/first", once the test lets it, sends `after` on it, or ends it
// when that is empty, and tells when the proxy's side has acknowledged it all: it waits there, unread.
// Every other request gets its query back.
struct StraySite {
  StraySite(std::string a, std::string s) : answer(std::move(a)), after(std::move(s)) {}
  ~StraySite() { letGo(); }  // before the origin goes, which waits for its handlers

  void letGo() {
    std::lock_guard lk(mu);
    go = true;
    cv.notify_all();
  }
  static std::string echoed(const std::string& query) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(query.size()) + "\r\n\r\n" + query;
  }

  void serve(int fd) {
    for (;;) {
      std::string req = readRequest(fd);
      if (req.empty()) return;
      if (req.find(" /first ") == std::string::npos) {
        size_t q = req.find('?') + 1;
        sendAll(fd, echoed(req.substr(q, req.find(' ', q) - q)));
        continue;
      }
      sendAll(fd, answer);
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return go; });
      }
      if (after.empty()) ::shutdown(fd, SHUT_WR);
      else sendAll(fd, after);
      delivered.set_value(eventually([fd] { return allAcknowledged(fd); }, Bound));
      if (after.empty()) return;
    }
  }

  const std::string answer, after;
  std::promise<bool> delivered;
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  Origin origin{[this](int fd) { serve(fd); }};  // last, so gone first
};

// What a site sends on a kept-alive connection after its answer, or its end, reaches no one: the
// requests that follow, from other clients, each get their own answer, and an idempotent one still
// goes over a new connection when the pooled one has ended.
TEST_F(ProxyTest, WhatASiteSendsOnAnIdleConnectionReachesNoOne) {
  start();
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  struct Case {
    std::string name, method, answer, after;
  } cases[] = {
      {"a stray answer", "GET", ok, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nEVIL!"},
      {"an interim answer after the final one", "GET", ok,
       "HTTP/1.1 103 Early Hints\r\nLink: </evil.css>; rel=preload; as=style\r\n\r\n"},
      {"a body after the answer to HEAD", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "EVIL!"},
      {"the site's end", "GET", ok, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StraySite site(c.answer, c.after);
    const std::string host = "site" + std::to_string(n++) + ".test";
    route(host + ":80", site.origin);
    {
      Fd first(client());
      sendAll(first, c.method + " http://" + host + "/first HTTP/1.1\r\n\r\n");
      EXPECT_EQ(readN(first, c.answer.size()), c.answer);
      // Answered by the proxy itself: back once the first exchange is over and its connection pooled.
      sendAll(first, "GET http://192.168.1.1/ HTTP/1.1\r\n\r\n");
      EXPECT_EQ(readToEnd(first), Refused);
    }
    site.letGo();
    auto delivered = site.delivered.get_future();
    ASSERT_EQ(delivered.wait_for(Bound), std::future_status::ready);
    ASSERT_TRUE(delivered.get()) << "the proxy's side never acknowledged it";
    for (int i = 1; i <= 4; ++i) {
      Fd fd(client());
      const std::string query = "id=" + std::to_string(i);
      sendAll(fd, "GET http://" + host + "/echo?" + query + " HTTP/1.1\r\n\r\n");
      EXPECT_EQ(readResponse(fd), StraySite::echoed(query)) << "client " << i;
    }
  }
}

// A site that answers every request but the first one to "/x": on that one it ends its connection
// without a byte, or stays silent until the proxy gives up. It counts the requests to "/x".
struct FlakySite {
  enum Fault { Closes, Silent };
  explicit FlakySite(Fault fault)
      : origin([this, fault](int fd) {
          for (;;) {
            std::string req = readRequest(fd);
            if (req.empty()) return;
            if (req.find(" /x ") != std::string::npos && ++requests == 1) {
              if (fault == Closes) ::shutdown(fd, SHUT_RDWR);
              while (!readRequest(fd).empty()) {
              }
              return;
            }
            sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
          }
        }) {}
  std::atomic<int> requests{0};
  Origin origin;
};

// One request to "/x" of a flaky site, after one that leaves a pooled connection to it when warm:
// what the client got, and how many times the site saw the request.
class ProxyRepeatTest : public ProxyTest {
 protected:
  struct Exchange {
    std::string answer;
    int requests;
  };
  Exchange flakyExchange(const std::string& host, FlakySite::Fault fault, const std::string& method, bool warm) {
    FlakySite site(fault);
    route(host + ":80", site.origin);
    Fd fd(client());
    if (warm) {
      sendAll(fd, "GET http://" + host + "/warm HTTP/1.1\r\n\r\n");
      std::string ok = readResponse(fd);
      if (ok != Ok) return {"warm-up: " + ok, 0};
    }
    sendAll(fd, method + " http://" + host + "/x HTTP/1.1\r\n\r\n");
    std::string answer = readResponse(fd);
    return {answer, site.requests.load()};
  }

  static inline const std::string Ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  const std::string badGateway = reply(502, "Bad Gateway", "unreachable", Unreachable);
};

// A reused pooled connection that ends before any answer byte: only an idempotent request without a
// body goes again, once, over a new connection. Anything else is answered 502 at once.
TEST_F(ProxyRepeatTest, OnlyIdempotentRequestsGoAgainAfterAReusedConnectionClosed) {
  start();
  struct Case {
    std::string method;
    bool warm;
    std::string answer;
    int requests;
  } cases[] = {
      {"GET", true, Ok, 2},
      {"OPTIONS", true, Ok, 2},
      {"TRACE", true, Ok, 2},
      {"GET", false, badGateway, 1},  // a new connection is not tried again
      {"DELETE", true, badGateway, 1},
      {"POST", true, badGateway, 1},
      {"PUT", true, badGateway, 1},
      {"get", true, badGateway, 1},  // methods are case-sensitive
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + (c.warm ? " over a reused connection" : " over a new connection"));
    auto got = flakyExchange("site" + std::to_string(n++) + ".test", FlakySite::Closes, c.method, c.warm);
    EXPECT_EQ(got.answer, c.answer);
    EXPECT_EQ(got.requests, c.requests);
  }
}

// A site that stays silent past the response limit is never asked again, whatever the method.
TEST_F(ProxyRepeatTest, NothingGoesAgainAfterTheResponseLimit) {
  start(Limits{.responseHeader = 1s});
  int n = 0;
  for (const std::string method : {"GET", "DELETE"}) {
    SCOPED_TRACE(method);
    auto got = flakyExchange("silent" + std::to_string(n++) + ".test", FlakySite::Silent, method, true);
    EXPECT_EQ(got.answer, badGateway);
    EXPECT_EQ(got.requests, 1);
  }
}

// ---- uploads answered before they are whole ----

constexpr size_t LargeBody = 8 << 20;  // more than the socket buffers on the way hold

std::string chunked(std::string_view body) {
  std::string out;
  for (size_t at = 0; at < body.size(); at += 64 * 1024) {
    auto piece = body.substr(at, 64 * 1024);
    char size[24];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    out += size + std::string(piece) + "\r\n";
  }
  return out + "0\r\n\r\n";
}

enum class Ending { Closes, StopsReading };

// A site that answers an upload as soon as it has its head, then closes the connection (a reset, the
// body being unread) or keeps it without reading any more until the site goes. Server is the listener
// it runs on, given the arguments before its handler.
template <class Server>
struct EarlySite {
  static inline const std::string Answer = "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 9\r\n\r\ntoo large";
  // What the client gets: the answer, and the end of the connection.
  static inline const std::string Relayed =
      "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 9\r\nConnection: close\r\n\r\ntoo large";

  template <class... Args>
  explicit EarlySite(Ending e, Args&&... args)
      : ending(e), server(std::forward<Args>(args)..., [this](int fd) { serve(fd); }) {}
  ~EarlySite() { release.set_value(); }

  void serve(int fd) {
    if (!readHead(fd).ends_with("\r\n\r\n")) return;
    sendAll(fd, Answer);
    if (ending == Ending::StopsReading) released.wait();
  }

  Ending ending;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Server server;  // last, so gone first: its handlers are released by then
};

struct EarlyCase {
  std::string name;
  Ending ending;
  bool chunkedUpload;
};
const EarlyCase EarlyCases[] = {
    {"site closes", Ending::Closes, false},
    {"site stops reading", Ending::StopsReading, false},
    {"site stops reading a chunked upload", Ending::StopsReading, true},
};

// How a connection ends: "" at the end of the stream, "<reset>", or "<timeout>" past the bound.
std::string howItEnds(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return "";
    if (n < 0) return errno == ECONNRESET ? "<reset>" : "<timeout>";
  }
}

// Sends head and body through the proxy on port (the body on a thread of its own, beside the answer):
// what comes back while the body is on its way, then how the connection ends, and "<upload cut>" if
// the proxy did not take all that was sent all the same (it ends the connection gently: closing it with
// unread bytes would send a reset, which could destroy the answer before the client has read it).
std::string upload(uint16_t port, const std::string& head, const std::string& body) {
  Fd fd(connectTo(port));
  timeval tv{std::chrono::duration_cast<std::chrono::seconds>(Bound).count(), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  bool sent = false;
  std::thread up([&] { sent = sendAll(fd, head) && sendAll(fd, body); });
  std::string got = readResponse(fd);
  got += howItEnds(fd);
  up.join();
  return sent ? got : got + "<upload cut>";
}

// A large upload to early.test; behind it, bytes of the next request when given.
std::string uploadEarlyAnswered(uint16_t port, bool chunkedUpload, const std::string& behind = "") {
  static const std::string body = pattern(LargeBody);
  if (chunkedUpload)
    return upload(port, "POST http://early.test/upload HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
                  chunked(body) + behind);
  return upload(port, "POST http://early.test/upload HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n",
                body + behind);
}

// A site that answers an upload early and then closes, or stops reading: the client gets the answer
// at once, then the end of the connection, gently (a reset could destroy the answer not yet read).
TEST_F(ProxyTest, AnUploadAnsweredEarly) {
  start(Limits{.drain = 60s});  // longer than the test may take
  for (const auto& c : EarlyCases) {
    SCOPED_TRACE(c.name);
    EarlySite<Origin> site(c.ending);
    route("early.test:80", site.server);
    EXPECT_EQ(uploadEarlyAnswered(srv->port(), c.chunkedUpload), site.Relayed);
  }
}

// A site that answers 200 at once and echoes the upload as it reads it gets all of it, and the client
// all of the echo; as after any early answer, neither connection is used again.
TEST_F(ProxyTest, AnUploadAnswered200AtOnceGoesOnWhole) {
  Origin site([](int fd) {
    std::string head = readHead(fd);
    auto at = head.find("Content-Length: ");
    if (at == std::string::npos) return;
    size_t left = std::stoul(head.substr(at + 16));
    sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(left) + "\r\n\r\n");
    char buf[64 * 1024];
    while (left > 0) {
      ssize_t n = ::recv(fd, buf, std::min(sizeof buf, left), 0);
      if (n <= 0) return;
      sendAll(fd, std::string_view(buf, n));
      left -= n;
    }
  });
  start();
  route("echo.test:80", site);
  const std::string body = pattern(LargeBody);
  const std::string size = std::to_string(body.size());
  Fd fd(client());
  std::thread up([&] {
    sendAll(fd, "POST http://echo.test/ HTTP/1.1\r\nContent-Length: " + size + "\r\n\r\n");
    sendAll(fd, body);
  });
  std::string got = readResponse(fd);
  std::string rest = readToEnd(fd);
  ::shutdown(fd, SHUT_RDWR);
  up.join();
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + size + "\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(got.substr(0, head.size()), head);
  EXPECT_EQ(got.size(), head.size() + body.size());
  EXPECT_TRUE(got.substr(head.size()) == body) << "the echo differs";
  EXPECT_EQ(rest, "");
}

// The response limit starts once the request is written: an upload slower than the limit is answered.
TEST_F(ProxyTest, AnUploadSlowerThanTheResponseLimit) {
  Origin site([](int fd) {
    while (!readRequest(fd).empty()) sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  const auto limit = 200ms;
  start(Limits{.responseHeader = limit});
  route("slow.test:80", site);
  Fd fd(client());
  sendAll(fd, "POST http://slow.test/ HTTP/1.1\r\nContent-Length: 4\r\n\r\n");
  // The upload itself takes twice the limit.
  for (char c : "abcd"s) {
    std::this_thread::sleep_for(limit / 2);
    sendAll(fd, std::string(1, c));
  }
  EXPECT_EQ(readResponse(fd), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
}

// Whenever the proxy ends a client connection that still sends, the client reads the whole answer and
// then the end of the stream, never a reset (which closing the connection with bytes unread would
// send): after an early answer that closes, with the next request right behind the upload (the site
// reads the whole body, so the upload is done before the proxy ends), and after the proxy's own refusal
// of a request with a large body. Many rounds, as a reset only now and then destroys what was unread.
TEST_F(ProxyTest, AConnectionEndedWhileTheClientSendsEndsWithoutAReset) {
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\nConnection: close\r\n\r\nreceived";
  Origin site([&](int fd) {
    std::string head = readHead(fd);
    auto at = head.find("Content-Length: ");
    if (at == std::string::npos) return;
    sendAll(fd, answer);
    readN(fd, std::stoul(head.substr(at + 16)));
  });
  start(Limits{.drain = 60s});  // longer than the test may take: the client's end ends each connection
  route("early.test:80", site);
  const std::string next = "POST http://early.test/next HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n" + pattern(1 << 20);
  const std::string body = pattern(LargeBody);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(uploadEarlyAnswered(srv->port(), false, next), answer);
    ASSERT_EQ(upload(srv->port(), "POST http://192.168.1.1/ HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                                      "\r\n\r\n",
                     body),
              Refused);
  }
}

// Interim answers the client did not ask for, as Early Hints, reach an HTTP/1.1 client as the site sent
// them, in order, ahead of the final answer, also of one that comes before the upload is whole. An
// HTTP/1.0 client does not get them, and the site's own 100 is never relayed: a client waiting for one
// has the proxy's.
TEST_F(ProxyTest, InterimAnswersGoAheadOfTheFinalOne) {
  const std::string hints =
      "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload; as=style\r\n\r\n"
      "HTTP/1.1 103 Early Hints\r\nLink: </app.js>; rel=preload; as=script\r\nX-Hint: 2\r\n\r\n";
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  using Early = EarlySite<Origin>;
  Origin site([&](int fd) {
    std::string head = readHead(fd);
    if (!head.ends_with("\r\n\r\n")) return;
    if (head.find("Expect: 100-continue") != std::string::npos) sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    if (head.starts_with("POST /upload")) {
      // Before the body, which is left unread, and in one write: the reset that closing sends then
      // drops whatever the system still holds back of a second one.
      sendAll(fd, hints + Early::Answer);
      return;
    }
    sendAll(fd, hints);
    if (auto at = head.find("Content-Length: "); at != std::string::npos) readN(fd, std::stoul(head.substr(at + 16)));
    sendAll(fd, ok);
  });
  start(Limits{.drain = 60s});
  route("hints.test:80", site);
  route("early.test:80", site);
  struct Case {
    std::string name, request, body, want;
  } cases[] = {
      {"HTTP/1.1", "GET http://hints.test/ HTTP/1.1\r\n\r\n", "", hints + ok},
      {"HTTP/1.0", "GET http://hints.test/ HTTP/1.0\r\n\r\n", "",
       "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"},
      {"waiting for 100 Continue", "POST http://hints.test/ HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n",
       "data", "HTTP/1.1 100 Continue\r\n\r\n" + hints + ok},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fd fd(client());
    sendAll(fd, c.request);
    std::string got;
    if (!c.body.empty()) {
      got = readN(fd, 25);  // the proxy's 100 Continue, then the body
      sendAll(fd, c.body);
    }
    got += readResponse(fd);
    EXPECT_EQ(got, c.want);
  }
  SCOPED_TRACE("an upload answered early");
  EXPECT_EQ(uploadEarlyAnswered(srv->port(), false), hints + Early::Relayed);
}

// The same early answers through the userspace stack's connections, whose pending write holds back a
// half close and whose close drops what was received and not read.
TEST(ProxyOverTheStack, AnUploadAnsweredEarly) {
  if (auto why = netstack::kernelPeerUnavailable(); !why.empty()) GTEST_SKIP() << why;
  netstack::KernelLink link;
  // The site's address is a local one, which the proxy refuses: the test's dialer gives it a name.
  struct Named final : net::AsyncDialer {
    explicit Named(std::shared_ptr<netstack::Net> n) : net(std::move(n)) {}
    void asyncDial(const Context& ctx, const std::string& network, const std::string& address,
                   net::AsyncDialDone done) override {
      net->asyncDial(ctx, network, address == "early.test:80" ? "10.77.0.1:8080" : address, std::move(done));
    }
    std::shared_ptr<netstack::Net> net;
  };
  auto listened = Listen(std::make_shared<Named>(link.net), std::make_shared<net::Loops>(), Limits{.drain = 60s});
  ASSERT_TRUE(listened) << listened.error().text();
  auto srv = std::move(*listened);
  for (const auto& c : EarlyCases) {
    SCOPED_TRACE(c.name);
    EarlySite<netstack::KernelServer> site(c.ending, "10.77.0.1", uint16_t{8080});
    EXPECT_EQ(uploadEarlyAnswered(srv->port(), c.chunkedUpload), site.Relayed);
  }
}

TEST_F(ProxyTest, HeadBlocksAreCapped) {
  start();
  const std::string tooLarge = reply(431, "Request Header Fields Too Large", "unreachable", "en-têtes de requête trop grands");
  // A header block past 64 KiB, and a request line that never ends.
  std::string big = "GET http://example.com/ HTTP/1.1\r\n";
  while (big.size() <= 64 * 1024) big += "X-Filler: " + std::string(100, 'a') + "\r\n";
  for (const std::string& request : {big + "\r\n", "GET /" + std::string(70 * 1024, 'a')}) {
    Fd fd(client());
    sendAll(fd, request);
    EXPECT_EQ(readToEnd(fd), tooLarge);
  }
  // Just under the cap is fine (and unreachable here).
  std::string fits = "GET http://example.com/ HTTP/1.1\r\nX: " + std::string(64 * 1024 - 64, 'b') + "\r\n\r\n";
  ASSERT_LT(fits.size(), 64u * 1024);
  Fd fd(client());
  sendAll(fd, fits);
  EXPECT_EQ(readToEnd(fd), reply(502, "Bad Gateway", "unreachable", Unreachable));
}

// Each time limit is checked with only that limit short, so a slow machine cannot end a healthy
// exchange by another limit.
TEST_F(ProxyTest, AClientThatSaysNothingIsCutWithoutAByte) {
  start(Limits{.firstRead = 200ms});
  Fd quiet(client());
  auto t0 = SteadyClock::now();
  EXPECT_EQ(readToEnd(quiet), "");
  EXPECT_GE(SteadyClock::now() - t0, 150ms);
}

TEST_F(ProxyTest, AKeptOpenClientThatSaysNothingMoreIsCut) {
  Origin web([](int fd) {
    while (!readRequest(fd).empty()) sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  start(Limits{.idleRead = 200ms});
  route("web.test:80", web);
  Fd kept(client());
  sendAll(kept, "GET http://web.test/ HTTP/1.1\r\n\r\n");
  EXPECT_EQ(readToEnd(kept), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
}

TEST_F(ProxyTest, ADestinationThatDoesNotAnswerInTime) {
  std::promise<void> release;
  auto released = release.get_future().share();
  Origin silent([released](int) { released.wait(); });  // accepts, never answers
  start(Limits{.responseHeader = 200ms});
  route("silent.test:80", silent);
  Fd fd(client());
  sendAll(fd, "GET http://silent.test/ HTTP/1.1\r\n\r\n");
  EXPECT_EQ(readToEnd(fd), reply(502, "Bad Gateway", "unreachable", Unreachable));
  release.set_value();
}

TEST_F(ProxyTest, ATunnelThatNeverOpensTheConnection) {
  start(Limits{.dial = 200ms});
  {
    std::lock_guard lk(mu);
    hang = true;
  }
  for (const auto& [request, want] : {std::pair{"CONNECT web.test:443 HTTP/1.1\r\n\r\n"s, reply(502, "Bad Gateway", "unreachable", Unreachable)},
                                      std::pair{Socks + socksName("web.test", 443), "\x05\x00"s + socksReply(3)}}) {
    Fd fd(client());
    sendAll(fd, request);
    EXPECT_EQ(readToEnd(fd), want);
  }
}

// A client that ends its side right behind its requests (nc -N, or a script that shuts down its
// sending side and reads to the end) gets every answer and then, at once, the end of the stream, also
// after answers that took several reads, beside which the proxy watches the client and so reads its end
// early. Nothing waits for the next request, which the default limits would await for two minutes.
TEST_F(ProxyTest, AClientThatEndsBehindItsRequestsGetsTheEndRightAfterTheAnswers) {
  const std::string body = pattern(300 * 1024);
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  start();
  for (int requests : {1, 2}) {
    SCOPED_TRACE(std::to_string(requests) + " request(s)");
    // The site answers once the client's end has reached the proxy.
    std::promise<void> ended;
    std::shared_future<void> go = ended.get_future().share();
    Origin site([&](int fd) {
      while (!readRequest(fd).empty()) {
        go.wait();
        sendAll(fd, answer);
      }
    });
    route("web.test:80", site);
    Fd fd(client());
    for (int i = 0; i < requests; ++i) sendAll(fd, "GET http://web.test/ HTTP/1.1\r\n\r\n");
    ::shutdown(fd, SHUT_WR);
    EXPECT_TRUE(eventually([&] { return allAcknowledged(fd); }, Bound));
    ended.set_value();
    for (int i = 0; i < requests; ++i) {
      std::string got = readResponse(fd);
      EXPECT_TRUE(got == answer) << "answer " << i << ": " << got.size() << " bytes";
    }
    EXPECT_EQ(howItEnds(fd), "");
  }
}

// ---- clients that have gone ----

// The descriptors open among the first thousand.
std::vector<int> openDescriptors() {
  std::vector<int> open;
  for (int fd = 0; fd < 1024; ++fd)
    if (::fcntl(fd, F_GETFD) >= 0) open.push_back(fd);
  return open;
}

// The sockets open: the places connections hold. Other descriptors may come and go on their own
// meanwhile, as the pipe a sanitizer's check opens for an instant on any thread. Read by their links,
// which touches no descriptor another thread may be closing.
size_t openSockets() {
  size_t n = 0;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec))
    n += std::filesystem::read_symlink(fd.path(), ec).string().starts_with("socket:");
  return n;
}

// Abandons fd with a reset, as a client whose process is killed may.
void reset(int fd) {
  linger abort{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(fd);
}

// Writing on fd waits, and for good while its peer takes nothing more: fd is not writable, and all it
// holds waits unsent behind the peer's shut window, so no acknowledgement will make room.
bool writesStuck(int fd) {
  pollfd p{fd, POLLOUT, 0};
  int queued = -1, unsent = -1;
  return ::poll(&p, 1, 0) == 0 && ::ioctl(fd, SIOCOUTQ, &queued) == 0 && ::ioctl(fd, SIOCOUTQNSD, &unsent) == 0 &&
         unsent > 0 && queued == unsent;
}

// What has reached fd and nothing has read.
int unread(int fd) {
  int n = -1;
  return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

// Every event loop of this process sleeps: the proxy does nothing it could do now.
bool loopsAsleep() {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "net-io" && !threadBlocked(std::stoi(task.path().filename()))) return false;
  }
  return true;
}

bool sameAddress(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_family == b.sin_family && a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// The descriptor of this process at the other end of the loopback connection fd: the proxy's side of
// a client's or of a site's connection; -1 when there is none.
int otherEnd(int fd) {
  auto ends = [](int s, sockaddr_in& local, sockaddr_in& peer) {
    socklen_t l = sizeof local, p = sizeof peer;
    return ::getsockname(s, reinterpret_cast<sockaddr*>(&local), &l) == 0 && local.sin_family == AF_INET &&
           ::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &p) == 0;
  };
  sockaddr_in local{}, peer{};
  if (fd < 0 || !ends(fd, local, peer)) return -1;
  for (int other = 0; other < 1024; ++other) {
    sockaddr_in l{}, p{};
    if (other != fd && ends(other, l, p) && sameAddress(l, peer) && sameAddress(p, local)) return other;
  }
  return -1;
}

// The proxy's side of the client fd can take nothing more: the client reads no more.
bool stuckTowards(int fd) {
  int proxy = otherEnd(fd);
  return proxy >= 0 && writesStuck(proxy);
}

// The proxy's side of the client fd holds an urgent byte that nothing has taken.
bool urgentWaits(int fd) {
  pollfd p{otherEnd(fd), POLLPRI, 0};
  return p.fd < 0 || (::poll(&p, 1, 0) == 1 && (p.revents & POLLPRI));
}

// Sites that accept and then neither send nor close: silent.test gives a tunnel nothing at all, and
// stall.test answers a forwarded request with the first 10 bytes of 100 and stops there, also an upload
// as soon as it has its head (it reads the body after). Clients open tunnels of either kind and
// forwarded exchanges to them; the places they hold are the sockets of this process, the proxy's
// included.
class ProxyGoneTest : public ProxyTest {
 protected:
  enum Kind { Connect, Socks5, Forward, Upload };
  static constexpr Kind Kinds[] = {Connect, Socks5, Forward, Upload};
  static constexpr size_t Each = 4;  // clients of each kind
  static constexpr std::string_view Stalled = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789";

  void start(Limits limits) {
    ProxyTest::start(limits);
    route("silent.test:443", silent_);
    route("stall.test:80", stalling_);
    route("deaf.test:80", deaf_);
    route("ending.test:443", ending_);
    route("pouring.test:443", pouring_);
    route("answering.test:80", answering_);
  }
  void TearDown() override {
    release_.set_value();
    ProxyTest::TearDown();
  }
  // A client of that kind, having read all that came: closing it normally sends the end of its stream.
  int open(Kind kind) {
    int fd = client();
    if (kind == Connect) {
      sendAll(fd, "CONNECT silent.test:443 HTTP/1.1\r\n\r\n");
      EXPECT_EQ(readN(fd, 39), "HTTP/1.1 200 Connection Established\r\n\r\n");
    } else if (kind == Socks5) {
      sendAll(fd, Socks + socksName("silent.test", 443));
      EXPECT_EQ(readN(fd, 12), "\x05\x00"s + socksReply(0));
    } else if (kind == Forward) {
      sendAll(fd, "GET http://stall.test/ HTTP/1.1\r\n\r\n");
      std::string head = readHead(fd);
      EXPECT_EQ(head + readN(fd, 10), Stalled);
    } else {
      // The answer comes before the body is sent, which then goes whole.
      sendAll(fd, "POST http://stall.test/ HTTP/1.1\r\nContent-Length: 5\r\n\r\n");
      EXPECT_EQ(readHead(fd), "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n");
      EXPECT_EQ(readN(fd, 10), "0123456789");
      sendAll(fd, "hello");
    }
    return fd;
  }
  // Opens clients of every kind, lets them go (each client closed by leave), and tells whether the
  // proxy then gives back all it held for them within the bound: the sites' own sides stay open.
  bool placesComeBack(const std::function<void(int)>& leave) {
    const size_t before = openSockets();
    std::vector<int> clients;
    for (Kind kind : Kinds)
      for (size_t i = 0; i < Each; ++i) clients.push_back(open(kind));
    const size_t sites = Each * std::size(Kinds);
    EXPECT_TRUE(eventually([&] { return silent_.connections() + stalling_.connections() == int(sites); }, Bound));
    EXPECT_TRUE(eventually([&] { return uploaded_ == int(Each); }, Bound)) << "the uploads did not go whole";
    EXPECT_EQ(openSockets(), before + 4 * sites);  // the client, the proxy's two, the site's
    for (int fd : clients) leave(fd);
    return eventually([&] { return openSockets() == before + sites; }, Bound);
  }

  // Pushes piece after piece into the client fd, as much as the sockets take, until the proxy reads
  // them no more, for good: it holds bytes of the client unread while its loops sleep, which a pending
  // read would not let them do. Beside a site whose latest connection reads no more, its side towards
  // it is stuck too: its write waits for room that will not come.
  void pushUntilStuck(int fd, Origin* site, std::string_view piece = Filler) {
    EXPECT_TRUE(eventually([&] {
      while (::send(fd, piece.data(), piece.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
      }
      int up = site ? otherEnd(site->latest()) : -1, proxy = otherEnd(fd);
      return (!site || (up >= 0 && writesStuck(up))) && proxy >= 0 && unread(proxy) > 0 && loopsAsleep();
    }, Bound)) << "the proxy still reads the client";
  }
  static inline const std::string Filler = std::string(64 * 1024, 'x');
  // A request whose body is larger than anything the test sends.
  static constexpr std::string_view Endless = " HTTP/1.1\r\nContent-Length: 1073741824\r\n\r\n";
  // A client with a tunnel of that kind to silent.test, or an endless upload to deaf.test, that has
  // pushed bytes until the proxy can pass no more of them on.
  int pushing(Kind kind) {
    int fd = kind == Upload ? client() : open(kind);
    if (kind == Upload) sendAll(fd, "POST http://deaf.test/" + std::string(Endless));
    pushUntilStuck(fd, kind == Upload ? &deaf_ : &silent_);
    return fd;
  }

  // Poured through a tunnel, or as the body of an answer: more than the socket buffers on the way can
  // hold, also once a client that reads fast has made its own grow.
  static inline const std::string Pour = pattern(64 << 20);
  static inline const std::string PourHead = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(Pour.size()) + "\r\n\r\n";
  // The site's side of the connection the proxy opened to site after it had `before`.
  static int arrived(Origin& site, int before) {
    EXPECT_TRUE(eventually([&] { return site.connections() > before; }, Bound));
    return site.latest();
  }
  // Pours the start of Pour into the site's side of a relay, a piece at a time, each once the proxy
  // has taken all before it, until it reads no more: it holds a piece unread while its loops sleep, as
  // its write to the client waits. All that was poured is then in the proxy's sockets, and what the
  // client gets from here on waits on nothing of the site. Returns how much was poured.
  static size_t pourUntilStuck(int site) {
    constexpr size_t Piece = 16 * 1024;
    const int proxy = otherEnd(site);
    size_t poured = 0;
    int heldAsleep = 0;  // what the proxy held unread at the last look, its loops asleep
    EXPECT_TRUE(eventually([&] {
      if (!allAcknowledged(site)) return false;
      const int held = unread(proxy);
      if (held == 0) {
        if (poured + Piece <= Pour.size() && sendAll(site, std::string_view(Pour).substr(poured, Piece))) poured += Piece;
        return false;
      }
      // A loop on its way to read may look asleep for an instant, but not at two looks in a row.
      const bool asleep = loopsAsleep(), again = asleep && held == heldAsleep;
      heldAsleep = asleep ? held : 0;
      return again;
    }, Bound)) << "the proxy still reads the site";
    return poured;
  }

  // A pager's reading: 1 KiB every 100 ms for that long, too little for the system to open its window again.
  static std::string crawl(int fd, std::chrono::milliseconds slow) {
    std::string got;
    for (const auto end = std::chrono::steady_clock::now() + slow; std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(100ms);  // the reader's own pace
      got += readN(fd, 1024);
    }
    return got;
  }

 private:
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();

 protected:
  Origin silent_{[this](int) { released_.wait(); }};
  Origin stalling_{[this](int fd) {
    std::string head = readHead(fd);
    sendAll(fd, Stalled);
    if (head.starts_with("POST")) uploaded_ += readN(fd, 5) == "hello";
    released_.wait();
  }};
  std::atomic<int> uploaded_ = 0;
  // deaf.test takes a request's head and then reads no more and says nothing; at /whole it first reads
  // a body of 5, at /early it first answers as stall.test does. It counts the requests it heard.
  Origin deaf_{[this](int fd) {
    std::string head = readHead(fd);
    if (head.starts_with("POST /whole ")) readN(fd, 5);
    if (head.starts_with("POST /early ")) sendAll(fd, Stalled);
    ++heard_;
    released_.wait();
  }};
  std::atomic<int> heard_ = 0;
  // ending.test reads a tunnel to its end and counts the ends.
  Origin ending_{[this](int fd) {
    readToEnd(fd);
    ++ended_;
    released_.wait();
  }};
  std::atomic<int> ended_ = 0;
  // pouring.test pours through a tunnel, then ends its side; answering.test answers each request with
  // the pour.
  Origin pouring_{[this](int fd) {
    if (sendAll(fd, Pour)) ::shutdown(fd, SHUT_WR);
    released_.wait();
  }};
  Origin answering_{[this](int fd) {
    while (readHead(fd).ends_with("\r\n\r\n") && sendAll(fd, PourHead + Pour)) {
    }
    released_.wait();
  }};
};

// A client that resets its connection (as one whose process is killed may) ends its tunnel or its
// exchange at once, both ways, long before the silence limit.
TEST_F(ProxyGoneTest, ClientsThatResetGiveTheirPlacesBackAtOnce) {
  start(Limits{});
  EXPECT_TRUE(placesComeBack(reset));
}

// Also when nothing reads the client as it resets: beside a site that reads no more, while the answer's
// head is awaited, after the client's own clean end, and behind the requests it sent ahead of a stalled
// answer, more than the proxy keeps.
TEST_F(ProxyGoneTest, ClientsThatResetInAnyPhaseGiveTheirPlacesBackAtOnce) {
  start(Limits{});
  const std::string established = "HTTP/1.1 200 Connection Established\r\n\r\n";
  auto heard = [&](const std::string& request) {
    int fd = client();
    const int before = heard_;
    sendAll(fd, request);
    EXPECT_TRUE(eventually([&] { return heard_ > before; }, Bound));
    return fd;
  };
  struct Phase {
    std::string name;
    std::function<int()> reach;  // a client there
    size_t kept = 1;             // the site's side, which it keeps
  } phases[] = {
      {"while its destination is being dialled",
       [&] {
         setHang(true);
         int fd = client();
         sendAll(fd, "CONNECT waiting.test:443 HTTP/1.1\r\n\r\n");
         EXPECT_TRUE(eventually([&] {
           auto asked = dialled();
           return !asked.empty() && asked.back() == "waiting.test:443";
         }, Bound));
         setHang(false);  // for the dials to come
         return fd;
       },
       0},
      {"pushing into a CONNECT tunnel to a site that reads no more", [&] { return pushing(Connect); }},
      {"pushing into a SOCKS5 tunnel to a site that reads no more", [&] { return pushing(Socks5); }},
      {"pushing an upload to a site that reads no more", [&] { return pushing(Upload); }},
      {"pushing an upload answered early by a site that reads no more",
       [&] {
         int fd = heard("POST http://deaf.test/early" + std::string(Endless));
         EXPECT_EQ(readHead(fd), "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n");
         EXPECT_EQ(readN(fd, 10), "0123456789");
         pushUntilStuck(fd, &deaf_);
         return fd;
       }},
      {"awaiting the head of the answer to a GET", [&] { return heard("GET http://deaf.test/ HTTP/1.1\r\n\r\n"); }},
      {"awaiting the head of the answer to a POST whose body went",
       [&] { return heard("POST http://deaf.test/whole HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"); }},
      // An urgent byte is no part of the stream; left waiting, it would wake the proxy without end.
      {"awaiting the head of an answer, after an urgent byte",
       [&] {
         int fd = heard("GET http://deaf.test/ HTTP/1.1\r\n\r\n");
         EXPECT_EQ(::send(fd, "!", 1, MSG_OOB), 1);
         EXPECT_TRUE(eventually([&] { return !urgentWaits(fd); }, Bound)) << "the urgent byte waits";
         return fd;
       }},
      {"after its own end in a tunnel",
       [&] {
         int fd = client();
         sendAll(fd, "CONNECT ending.test:443 HTTP/1.1\r\n\r\n");
         EXPECT_EQ(readN(fd, established.size()), established);
         const int before = ended_;
         ::shutdown(fd, SHUT_WR);
         EXPECT_TRUE(eventually([&] { return ended_ > before; }, Bound));
         return fd;
       }},
      {"after its own end, the proxy's writes to it stuck",
       [&] {
         const int before = silent_.connections();
         int fd = open(Connect);
         pourUntilStuck(arrived(silent_, before));
         ::shutdown(fd, SHUT_WR);
         EXPECT_TRUE(eventually(loopsAsleep, Bound));
         return fd;
       }},
      {"behind requests sent ahead of a stalled answer, more than the proxy keeps",
       [&] {
         int fd = open(Forward);
         std::string ahead;
         while (ahead.size() < 64 * 1024) ahead += "GET http://stall.test/ HTTP/1.1\r\n\r\n";
         pushUntilStuck(fd, nullptr, ahead);
         return fd;
       }},
  };
  for (const auto& phase : phases) {
    SCOPED_TRACE(phase.name);
    const size_t before = openSockets();
    reset(phase.reach());
    EXPECT_TRUE(eventually([&] { return openSockets() == before + phase.kept; }, Bound));
  }
}

// A client that ends cleanly beside a silent site gives its place back once the site has said nothing
// for the silence limit.
TEST_F(ProxyGoneTest, ClientsThatEndCleanlyGiveTheirPlacesBackAfterTheSilenceLimit) {
  start(Limits{.silence = 200ms});
  EXPECT_TRUE(placesComeBack([](int fd) { ::close(fd); }));
}

// The silence limit cuts nothing else: a tunnel whose two sides stay open outlives it, however idle,
// and a half-ended one goes on as long as the other side carries something within each limit. Here a
// quiet half-ended tunnel opened beside them shows the limit has passed.
TEST_F(ProxyGoneTest, OnlyAQuietHalfEndedTunnelIsCut) {
  Origin echoing(echo);
  constexpr int Pieces = 20;
  Origin trickling([](int fd) {
    readToEnd(fd);  // the client's end of stream
    for (int i = 0; i < Pieces; ++i) {
      std::this_thread::sleep_for(100ms);
      sendAll(fd, "piece\n");
    }
  });
  start(Limits{.silence = 1s});
  route("echo.test:7", echoing);
  route("trickle.test:443", trickling);
  Fd idle(echoTunnel(srv->port()));
  ASSERT_GE(idle, 0);
  Fd quiet(open(Connect));
  Fd flowing(client());
  sendAll(flowing, "CONNECT trickle.test:443 HTTP/1.1\r\n\r\n");
  ASSERT_EQ(readN(flowing, 39), "HTTP/1.1 200 Connection Established\r\n\r\n");
  ::shutdown(quiet, SHUT_WR);
  ::shutdown(flowing, SHUT_WR);

  std::string pieces;
  for (int i = 0; i < Pieces; ++i) pieces += "piece\n";
  EXPECT_EQ(readToEnd(flowing), pieces);
  EXPECT_EQ(readToEnd(quiet), "");
  sendAll(idle, "still there");
  EXPECT_EQ(readN(idle, 11), "still there");
}

// A write to a site that makes no progress at all for the stall limit ends its relay both ways, also
// for a client that ended cleanly behind bytes the site never reads (the proxy cannot see that end).
// The clients stay and do nothing more.
TEST_F(ProxyGoneTest, AWriteToASiteThatMakesNoProgressForTheStallLimitEndsTheRelay) {
  start(Limits{.drain = 100ms, .stall = 500ms});
  struct Phase {
    std::string name;
    std::function<int()> reach;  // a client there
  } phases[] = {
      {"through a tunnel", [&] { return pushing(Connect); }},
      {"behind the client's end",
       [&] {
         int fd = pushing(Socks5);
         ::shutdown(fd, SHUT_WR);
         return fd;
       }},
      {"an upload", [&] { return pushing(Upload); }},
  };
  for (const auto& phase : phases) {
    SCOPED_TRACE(phase.name);
    const size_t before = openSockets();
    Fd fd(phase.reach());
    // The client and the site keep their sides.
    EXPECT_TRUE(eventually([&] { return openSockets() == before + 2; }, Bound));
  }
}

// A client that stops reading for longer than the stall limit, or that crawls behind full buffers
// (a pager, taking too little at a time for the system to open its window again), keeps its place as
// an idle one does, and then gets everything: writes to a client have no stall limit.
TEST_F(ProxyGoneTest, AClientThatStopsReadingOrCrawlsPastTheStallLimitGetsEverything) {
  const auto limit = 300ms;
  start(Limits{.stall = limit});
  const auto slow = 1s;  // well past the limit, also when its check comes late
  auto stops = [&](int) {
    std::this_thread::sleep_for(slow);  // the client's own pause
    return std::string();
  };
  auto crawls = [&](int fd) { return crawl(fd, slow); };
  const std::string tunnel = "CONNECT pouring.test:443 HTTP/1.1\r\n\r\n", forwarded = "GET http://answering.test/ HTTP/1.1\r\n\r\n";
  const std::string established = "HTTP/1.1 200 Connection Established\r\n\r\n";
  struct Case {
    std::string name, request, head;
    std::function<std::string(int)> read;  // the start of the pour, once the proxy's writes wait on it
  } cases[] = {
      {"stopping, through a tunnel", tunnel, established, stops},
      {"stopping, a forwarded answer", forwarded, PourHead, stops},
      {"crawling, through a tunnel", tunnel, established, crawls},
      {"crawling, a forwarded answer", forwarded, PourHead, crawls},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fd fd(client());
    sendAll(fd, c.request);
    EXPECT_EQ(readN(fd, c.head.size()), c.head);
    EXPECT_TRUE(eventually([&] { return stuckTowards(fd); }, Bound)) << "the proxy still writes to the client";
    std::string got = c.read(fd);
    got += readN(fd, Pour.size() - got.size());
    EXPECT_EQ(got.size(), Pour.size());
    EXPECT_TRUE(got == Pour) << "what came differs";
  }
}

// A client that ends its side and then reads slowly (a pager behind "nc -N") keeps its relay while
// bytes wait for it, however long past the silence limit, and gets everything; after them the limit
// holds again: a site that says nothing more is let go.
TEST_F(ProxyGoneTest, AHalfClosedClientThatReadsSlowerThanTheSilenceLimitGetsEverything) {
  start(Limits{.silence = 300ms});
  struct Case {
    std::string name, request, reply;  // the proxy's own reply, ahead of what the site says
    Origin& site;
    std::string answer;  // what the site says ahead of the pour
  } cases[] = {
      {"through a CONNECT tunnel", "CONNECT silent.test:443 HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 Connection Established\r\n\r\n", silent_, ""},
      {"through a SOCKS5 tunnel", Socks + socksName("silent.test", 443), "\x05\x00"s + socksReply(0), silent_, ""},
      {"a forwarded answer", "GET http://deaf.test/ HTTP/1.1\r\n\r\n", "", deaf_,
       "HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = c.site.connections();
    Fd fd(client());
    sendAll(fd, c.request);
    const int site = arrived(c.site, before);
    sendAll(site, c.answer);
    const std::string head = c.reply + c.answer;
    EXPECT_EQ(readN(fd, head.size()), head);
    const size_t poured = pourUntilStuck(site);
    ::shutdown(fd, SHUT_WR);
    std::string got = crawl(fd, 1s);
    got += readN(fd, poured - got.size());
    EXPECT_EQ(got.size(), poured);
    EXPECT_TRUE(got == std::string_view(Pour).substr(0, poured)) << "what came differs";
    EXPECT_EQ(readToEnd(fd), "");
  }
}

// ---- clients that send on while their connections are drained ----

// One event loop serves every client, as on a machine of one core.
class ProxyOneLoopTest : public ProxyTest {
 protected:
  ProxyOneLoopTest() {
    loops = std::make_shared<net::Loops>(1);
    tun = tunnel::NewMockProxyTunnel(loops);
  }
};

// Runs on a loop again and again, between the tasks queued there, until stopped, and notes the most the
// proxy took of what waits on fd (its side of a client) between two of its runs.
class Turns {
 public:
  Turns(boost::asio::io_context& loop, int fd) : st_(std::make_shared<State>(loop, fd)) { run(st_); }
  ~Turns() { st_->stop = true; }
  // Stops it: the most taken, in bytes, or -1 if it did not stop within the bound.
  int stop() {
    st_->stop = true;
    return st_->most.wait_for(Bound) == std::future_status::ready ? st_->most.get() : -1;
  }

 private:
  struct State {
    State(boost::asio::io_context& l, int f) : loop(l), fd(f) {}
    boost::asio::io_context& loop;
    const int fd;
    std::atomic<bool> stop = false;
    int last = -1, mostTaken = 0;
    std::promise<int> done;
    std::shared_future<int> most = done.get_future().share();
  };
  static void run(std::shared_ptr<State> st) {
    boost::asio::post(st->loop, [st] {
      const int waiting = unread(st->fd);
      if (st->last >= 0) st->mostTaken = std::max(st->mostTaken, st->last - waiting);
      st->last = waiting;
      if (!st->stop) return run(st);
      st->done.set_value(st->mostTaken);
    });
  }
  std::shared_ptr<State> st_;
};

// Holds a loop from the moment it is made until it goes: nothing queued there runs meanwhile.
class Hold {
 public:
  explicit Hold(boost::asio::io_context& loop) {
    boost::asio::post(loop, [held = held_.get_future().share(), &holding = holding_] {
      holding.set_value();
      held.wait();
    });
    holding_.get_future().wait();
  }
  ~Hold() { held_.set_value(); }

 private:
  std::promise<void> held_, holding_;
};

// A client whose connection the proxy drains (after an answer that ends it, or after an upload a site
// refused early) and that sends on leaves the loop to others: between two turns of the loop the drain
// takes no more than a read or two, however much waits. Then, pushing at full speed, it keeps no other
// client on the loop from being answered while it pushes, and the drain limit lets it go.
TEST_F(ProxyOneLoopTest, AClientThatSendsOnWhileItsConnectionIsDrainedHoldsNoLoop) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  Origin web([&](int fd) {
    while (!readRequest(fd).empty()) sendAll(fd, ok);
  });
  EarlySite<Origin> early(Ending::Closes);
  start(Limits{.drain = 2s});
  route("web.test:80", web);
  route("early.test:80", early.server);
  struct Case {
    std::string name, request, answer;
  } cases[] = {
      {"after an answer that ends the connection", "GET http://web.test/ HTTP/1.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"},
      {"after an upload refused early", "POST http://early.test/ HTTP/1.1\r\nContent-Length: 1073741824\r\n\r\n",
       EarlySite<Origin>::Relayed},
  };
  constexpr int Waiting = 32 * 1024;  // at least, in the proxy as the loop is let go
  constexpr int Reads = 16 * 1024;    // more than two reads take
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fd fd(client());
    sendAll(fd, c.request);
    EXPECT_EQ(readResponse(fd), c.answer);
    const int proxy = otherEnd(fd);
    {
      // While the loop is held, what the client sends piles up in the proxy.
      std::optional<Turns> turns;
      {
        Hold hold(loops->next());
        EXPECT_TRUE(eventually([&] {
          static const std::string piece(Waiting, 'x');
          while (::send(fd, piece.data(), piece.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
          }
          return unread(proxy) >= Waiting;
        }, Bound));
        turns.emplace(loops->next(), proxy);
      }
      EXPECT_TRUE(eventually([&] { return unread(proxy) == 0 && allAcknowledged(fd); }, Bound));
      const int most = turns->stop();
      EXPECT_GE(most, 0) << "the loop is held";
      EXPECT_LE(most, Reads) << "the proxy took more than a read or two between two turns of its loop";
    }

    std::atomic<bool> pushing = true;
    std::jthread pusher([&](std::stop_token stop) {
      static const std::string flood(16 << 20, 'x');
      while (!stop.stop_requested() && sendAll(fd, flood)) {
      }
      pushing = false;  // let go: the proxy closed the connection
    });
    Fd other(client());
    sendAll(other, "GET http://web.test/ HTTP/1.1\r\n\r\n");
    EXPECT_EQ(readResponse(other), ok);
    EXPECT_TRUE(pushing) << "answered only once the pushing client was let go";
    EXPECT_TRUE(eventually([&] { return !pushing; }, Bound)) << "the pushing client is never let go";
  }
}

// The idle pooled connection is closed once its time is up: the destination sees its end.
TEST_F(ProxyTest, PooledConnectionsExpire) {
  std::promise<void> ended;
  Origin web([&](int fd) {
    while (!readRequest(fd).empty()) sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    ended.set_value();
  });
  start(Limits{.poolIdle = 100ms});
  route("web.test:80", web);
  Fd fd(client());
  sendAll(fd, "GET http://web.test/ HTTP/1.1\r\n\r\n");
  EXPECT_EQ(readResponse(fd), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_EQ(ended.get_future().wait_for(Bound), std::future_status::ready);
}

// As many clients as the proxy's share of the descriptors allows (2048 unless the limit is low) are
// served at once; the next is closed at once with nothing written, and is served again once a slot is
// free.
TEST_F(ProxyTest, TheClientAfterTheCapIsClosed) {
  const size_t cap = DescriptorBudget::of(raiseOpenFileLimit()).proxyClients;
  start(Limits{.firstRead = 60s});
  std::vector<std::unique_ptr<Fd>> held;
  for (size_t i = 0; i < cap; ++i) {
    held.push_back(std::make_unique<Fd>(client()));
    ASSERT_GE(*held.back(), 0);
    sendAll(*held.back(), "\x05\x01\x00"s);
  }
  // Each one is being served once it got its method choice.
  for (auto& fd : held) ASSERT_EQ(readN(*fd, 2), "\x05\x00"s);
  {
    Fd extra(client());
    sendAll(extra, "\x05\x01\x00"s);
    EXPECT_EQ(readToEnd(extra), "");
  }
  held.pop_back();
  auto until = SteadyClock::now() + Bound;
  std::string got;
  while (got.empty() && SteadyClock::now() < until) {
    Fd next(client());
    sendAll(next, "\x05\x01\x00"s);
    got = readN(next, 2);
  }
  EXPECT_EQ(got, "\x05\x00"s);
}

// Out of descriptors for a moment: the accept loop waits and goes on serving.
TEST_F(ProxyTest, AcceptingSurvivesRunningOutOfDescriptors) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizers' runtime needs descriptors itself to check pointers, and reports false faults
  // while there are none.
  GTEST_SKIP() << "not under the sanitizers";
#endif
  start();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(srv->port());
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  rlimit low = saved;
  low.rlim_cur = fd + 16;
  ::setrlimit(RLIMIT_NOFILE, &low);
  // Filled once every number below the limit is open: a number another thread holds only for the
  // length of a call (the accept task's first try takes one, then gives it back) fails our dup as
  // well, and would be free again when the client comes.
  std::vector<int> fillers;
  auto full = [&] {
    for (int f; (f = ::dup(fd)) >= 0;) fillers.push_back(f);
    for (int n = 0; n < int(low.rlim_cur); ++n)
      if (::fcntl(n, F_GETFD) < 0) return false;
    return true;
  };
  EXPECT_TRUE(eventually(full, Bound)) << "descriptors left over";
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  sendAll(fd, "\x05\x01\x00"s);
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 100), 0) << "served without a descriptor";
  for (int f : fillers) ::close(f);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_EQ(readN(fd, 2), "\x05\x00"s);
  ::close(fd);
}

// Let go off the loops by the last holder of its loops (its dialer shares them): once that returns,
// nothing of the server is left, down to the loops' own descriptors.
TEST(ProxyLetGo, ByTheLastHolderLeavesNothingOpen) {
  const auto before = openDescriptors();
  auto loops = std::make_shared<net::Loops>(2);
  auto listened = Listen(tunnel::NewMockProxyTunnel(loops), std::move(loops));
  ASSERT_TRUE(listened) << listened.error().text();
  auto srv = std::move(*listened);
  {
    Fd c(connectTo(srv->port()));
    sendAll(c, "\x05\x01\x00"s);
    EXPECT_EQ(readN(c, 2), "\x05\x00"s);
  }
  srv.reset();
  EXPECT_EQ(openDescriptors(), before);
}

// Close cuts tunnels, kept-open and silent clients, exchanges waiting on a destination and dials in
// progress, and returns only once every task has ended.
TEST_F(ProxyTest, CloseUnderLoad) {
  std::promise<void> release;
  auto released = release.get_future().share();
  Origin silent([released](int fd) {
    readRequest(fd);
    released.wait();
  });
  Origin streaming([](int fd) {
    // More than the client reads, then wait for the end.
    sendAll(fd, std::string(256 * 1024, 'x'));
    readToEnd(fd);
  });
  start();
  route("silent.test:80", silent);
  route("stream.test:443", streaming);
  route("hang.test:443", streaming);

  std::vector<std::unique_ptr<Fd>> clients;
  auto add = [&](const std::string& bytes) {
    clients.push_back(std::make_unique<Fd>(client()));
    sendAll(*clients.back(), bytes);
    return int(*clients.back());
  };
  for (int i = 0; i < 25; ++i) {
    readN(add("CONNECT stream.test:443 HTTP/1.1\r\n\r\n"), 100);  // relaying, never reading again
    add("");                                                          // silent
    add("GET http://silent.test/ HTTP/1.1\r\n\r\n");                  // waiting for an answer
    readN(add(Socks + socksName("stream.test", 443)), 12);           // relaying through SOCKS5
  }
  {
    std::lock_guard lk(mu);
    hang = true;
  }
  for (int i = 0; i < 20; ++i) add("CONNECT hang.test:443 HTTP/1.1\r\n\r\n");  // dialling
  EXPECT_TRUE(eventually([&] { return dialled().size() == 75u + 20; }, Bound));
  ASSERT_EQ(dialled().size(), 75u + 20);

  auto closing = std::async(std::launch::async, [&] { return srv->close(); });
  ASSERT_EQ(closing.wait_for(Bound), std::future_status::ready) << "Close hangs";
  EXPECT_TRUE(closing.get());
  for (auto& fd : clients) {
    // Whatever was on its way, then the end.
    std::string rest = readToEnd(*fd);
    EXPECT_EQ(rest.find("<timeout>"), std::string::npos);
  }
  EXPECT_TRUE(srv->close());
  release.set_value();
}

// On the thread of its only loop close cannot wait for the tasks: it returns at once, and they end
// all the same (a tunnel, a silent client, a dial in progress).
TEST_F(ProxyTest, CloseOnALoopThread) {
  loops = std::make_shared<net::Loops>(1);
  Origin origin(echo);
  start();
  route("echo.test:7", origin);
  Fd tunnelled(echoTunnel(srv->port()));
  ASSERT_GE(tunnelled, 0);
  Fd silent(client());
  {
    std::lock_guard lk(mu);
    hang = true;
  }
  Fd dialling(client());
  sendAll(dialling, "CONNECT hang.test:443 HTTP/1.1\r\n\r\n");
  auto until = SteadyClock::now() + Bound;
  while (dialled().size() < 2 && SteadyClock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(dialled().size(), 2u);

  std::promise<Status> closed;
  boost::asio::post(loops->next(), [&] { closed.set_value(srv->close()); });
  auto closing = closed.get_future();
  ASSERT_EQ(closing.wait_for(Bound), std::future_status::ready) << "close on a loop hangs";
  EXPECT_TRUE(closing.get());
  for (int fd : {int(tunnelled), int(silent), int(dialling)}) EXPECT_EQ(readToEnd(fd).find("<timeout>"), std::string::npos);
  EXPECT_TRUE(srv->close());
}

// After a first close on a loop, a later one anywhere returns at once too, even while a task is held up.
TEST_F(ProxyTest, ASecondCloseReturnsAtOnce) {
  start();
  {
    std::lock_guard lk(mu);
    stuck = true;
  }
  Fd dialling(client());
  sendAll(dialling, "CONNECT stuck.test:443 HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return dialled().size() == 1; }, Bound));
  std::promise<Status> first;
  boost::asio::post(loops->next(), [&] { first.set_value(srv->close()); });
  auto closed = first.get_future();
  ASSERT_EQ(closed.wait_for(Bound), std::future_status::ready);
  EXPECT_TRUE(closed.get());
  auto second = std::async(std::launch::async, [&] { return srv->close(); });
  EXPECT_EQ(second.wait_for(Bound), std::future_status::ready) << "the second close waits for the tasks";
  releaseStuckDials();
  EXPECT_TRUE(second.get());
  EXPECT_EQ(readToEnd(dialling), "");
}

// The server may hold the last reference to its loops and be let go on one of them while clients
// keep coming: the accept task still finds its loops, the listener closes and the open client ends.
// (A client whose handshake races the listener's close may be left without an answer by the system,
// so the arriving ones are only counted, never read.)
TEST_F(ProxyTest, LetGoOnALoopItAloneHolds) {
  Origin origin(echo);
  start();
  route("echo.test:7", origin);
  auto own = std::make_shared<net::Loops>(2);
  auto& loop = own->next();
  auto mine = Listen(tun, std::move(own));
  ASSERT_TRUE(mine) << mine.error().text();
  uint16_t port = (*mine)->port();
  Fd tunnelled(echoTunnel(port));
  ASSERT_GE(tunnelled, 0);

  // Clients connect and leave until the listener is gone.
  auto arriving = std::async(std::launch::async, [port] {
    for (auto until = SteadyClock::now() + Bound; SteadyClock::now() < until;)
      if (Fd c(connectTo(port)); c < 0) return true;
    return false;
  });
  boost::asio::post(loop, [held = std::move(*mine)]() mutable { held.reset(); });
  EXPECT_EQ(readToEnd(tunnelled).find("<timeout>"), std::string::npos);
  EXPECT_TRUE(arriving.get()) << "the listener stayed open";
}

}  // namespace
}  // namespace tormel::proxy
