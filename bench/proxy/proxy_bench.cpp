// Benchmarks of the local proxy on loopback, with microsocks (a small C SOCKS5 proxy, one thread per
// connection) as the peer measured in the same run:
//  - 2,048 idle proxied connections: resident memory and thread count of the proxy's process
//    (goals: under 64 MB, and as many threads as with no connection open);
//  - requests per second of small HTTP requests: a new SOCKS5 connection for each request, and requests
//    over kept-open SOCKS5 tunnels, ours next to microsocks; plain-HTTP forwarding over kept-open
//    connections, ours against microsocks' kept-open tunnels. Rounds alternate (the machine's other load
//    varies, so each round prints its load average) and each prints its ratio to microsocks; every goal
//    is the median of the per-round ratios. Medians of the rates are printed with each proxy's CPU time
//    per 10,000 requests;
//  - bulk transfers (1 GiB unless told): one download and one upload by plain-HTTP forwarding, each
//    next to the same through a CONNECT tunnel of ours as the peer (goal: at least 0.9 of its rate),
//    with a direct connection to the origin for scale and our CPU time per GiB.
// The proxy runs in a process of its own over the simulated proxy tunnel, whose direct host connections
// lead to an origin server in a third process; the clients run here.
// Run: build/default/bench/proxy/proxy_bench [seconds per run, default 5] [rounds, default 3] [clients, default 32]
//      [idle|connection|tunnel|forward|bulk: that part alone] [MiB per bulk transfer, default 1024]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "http_client.h"
#include "proxy/server.h"
#include "net/dial.h"
#include "tunnel/mock.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;

constexpr int IdleConnections = 2048;
const std::string OriginName = "origin.bench";
const std::string Response = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 13\r\n\r\nhello, world\n";

// ---- child processes ----

void report(int fd, uint16_t port) {
  [[maybe_unused]] auto n = ::write(fd, &port, sizeof port);
  ::close(fd);
}

uint16_t awaitPort(int fd) {
  uint16_t port = 0;
  if (::read(fd, &port, sizeof port) != sizeof port) {
    std::fprintf(stderr, "a child process failed to start\n");
    std::exit(1);
  }
  ::close(fd);
  return port;
}

void waitForTerm() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  int sig;
  sigwait(&set, &sig);
}

// Answers every request with a small response, but "GET /bulk/N" with N bytes and "POST /bulk" with
// the small response once it has read the body; holds idle connections open.
asio::awaitable<void> serveOrigin(asio::ip::tcp::socket sock) {
  static const std::string filler(1 << 20, 'x');
  std::string buf;
  std::vector<char> chunk(256 * 1024);
  for (;;) {
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      auto [ec, n] = co_await sock.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      buf.append(chunk.data(), n);
    }
    std::string head = buf.substr(0, end);
    bool close = head.find("Connection: close") != std::string::npos;
    buf.erase(0, end + 4);
    if (head.starts_with("GET /bulk/")) {
      uint64_t left = std::strtoull(head.c_str() + 10, nullptr, 10);
      std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(left) + "\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(sock, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
      while (!ec && left > 0) {
        size_t piece = std::min<uint64_t>(left, filler.size());
        std::tie(ec, n) =
            co_await asio::async_write(sock, asio::buffer(filler.data(), piece), asio::as_tuple(asio::use_awaitable));
        left -= piece;
      }
      if (ec) co_return;
      continue;
    }
    if (head.starts_with("POST /bulk")) {
      auto at = head.find("Content-Length: ");
      uint64_t left = at == std::string::npos ? 0 : std::strtoull(head.c_str() + at + 16, nullptr, 10);
      size_t had = std::min<uint64_t>(left, buf.size());
      buf.erase(0, had);
      left -= had;
      while (left > 0) {
        auto [ec, n] = co_await sock.async_read_some(
            asio::buffer(chunk.data(), std::min<uint64_t>(left, chunk.size())), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        left -= n;
      }
    }
    auto [ec, n] = co_await asio::async_write(sock, asio::buffer(Response), asio::as_tuple(asio::use_awaitable));
    if (ec || close) co_return;
  }
}

asio::awaitable<void> acceptOrigin(asio::ip::tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) continue;
    sock.set_option(asio::ip::tcp::no_delay(true));
    auto ex = sock.get_executor();
    asio::co_spawn(ex, serveOrigin(std::move(sock)), asio::detached);
  }
}

[[noreturn]] void runOrigin(int reportFd) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  report(reportFd, acceptor.local_endpoint().port());
  asio::co_spawn(io, acceptOrigin(acceptor), asio::detached);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io.run(); });
  waitForTerm();
  std::_Exit(0);
}

// Our proxy over the simulated proxy tunnel, whose connections to the origin's name go to the origin.
[[noreturn]] void runOurs(uint16_t originPort, int reportFd) {
  using namespace tormel;
  auto loops = std::make_shared<net::Loops>();
  auto tun = tunnel::NewMockProxyTunnel(loops);
  (void)tun->up(Context::background(), tunnel::Config{});
  std::string origin = "127.0.0.1:" + std::to_string(originPort);
  std::string wanted = OriginName + ":80";
  tun->setAsyncDial([loops, origin, wanted](const Context& ctx, const std::string& network, const std::string& address,
                                            net::AsyncDialDone done) {
    if (address != wanted) return net::failDialLater(*loops, std::move(done), Error("inconnu"));
    net::asyncDialDirect(*loops, ctx, network, origin, std::move(done));
  });
  auto srv = proxy::Listen(tun, loops);
  if (!srv) {
    std::fprintf(stderr, "listen: %s\n", srv.error().text().c_str());
    std::_Exit(1);
  }
  report(reportFd, (*srv)->port());
  waitForTerm();
  std::_Exit(0);
}

struct Child {
  pid_t pid = -1;
  uint16_t port = 0;
};

template <class F>
Child spawn(F run) {
  int p[2];
  if (::pipe(p) != 0) std::exit(1);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    run(p[1]);
  }
  ::close(p[1]);
  return {pid, awaitPort(p[0])};
}

// ---- clients ----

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
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{10, 0};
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

bool readExact(int fd, char* buf, size_t n) {
  while (n) {
    ssize_t r = ::recv(fd, buf, n, 0);
    if (r <= 0) return false;
    buf += r;
    n -= r;
  }
  return true;
}

// How a client reaches the origin through one proxy.
struct Target {
  const char* name;
  pid_t pid;
  uint16_t port;
  std::string socksRequest;  // SOCKS5 CONNECT request
};

// microsocks reads the request only after answering the greeting: both proxies get it that way.
int openTunnel(const Target& t) {
  int fd = connectTo(t.port);
  if (fd < 0) return -1;
  char choice[2], reply[10];
  if (!sendAll(fd, "\x05\x01\x00"s) || !readExact(fd, choice, 2) || !sendAll(fd, t.socksRequest) ||
      !readExact(fd, reply, sizeof reply) || reply[1] != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool exchange(int fd, const std::string& request) {
  static const size_t want = Response.size();
  char buf[256];
  return sendAll(fd, request) && readExact(fd, buf, want);
}

const std::string KeptRequest = "GET / HTTP/1.1\r\nHost: " + OriginName + "\r\n\r\n";
const std::string ClosingRequest = "GET / HTTP/1.1\r\nHost: " + OriginName + "\r\nConnection: close\r\n\r\n";
const std::string ForwardRequest = "GET http://" + OriginName + "/ HTTP/1.1\r\nHost: " + OriginName + "\r\n\r\n";

enum class Mode { ConnectionPerRequest, KeptTunnel, KeptForward };

struct Usage {
  long rssKiB = 0;
  int threads = 0;
};
Usage usage(pid_t pid) {
  Usage u;
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("VmRSS:")) u.rssKiB = std::atol(line.c_str() + 6);
    if (line.starts_with("Threads:")) u.threads = std::atoi(line.c_str() + 8);
  }
  return u;
}

double cpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), {});
  auto fields = stat.substr(stat.rfind(')') + 2);
  unsigned long v[15] = {};
  std::sscanf(fields.c_str(), "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &v[0], &v[1]);
  return double(v[0] + v[1]) / ::sysconf(_SC_CLK_TCK);
}

struct Rate {
  double rps = 0;
  double cpuPer10k = 0;
  long failures = 0;
};

Rate measure(const Target& t, Mode mode, int clients, int seconds) {
  std::atomic<long> done{0}, failed{0};
  auto until = Clock::now() + std::chrono::seconds(seconds);
  double cpu0 = cpuSeconds(t.pid);
  auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int i = 0; i < clients; ++i) {
    workers.emplace_back([&] {
      long n = 0, bad = 0;
      int fd = -1;
      while (Clock::now() < until) {
        if (mode == Mode::ConnectionPerRequest) {
          int c = openTunnel(t);
          if (c >= 0 && exchange(c, ClosingRequest)) n++;
          else bad++;
          if (c >= 0) ::close(c);
          continue;
        }
        if (fd < 0) fd = mode == Mode::KeptTunnel ? openTunnel(t) : connectTo(t.port);
        if (fd >= 0 && exchange(fd, mode == Mode::KeptTunnel ? KeptRequest : ForwardRequest)) {
          n++;
        } else {
          bad++;
          if (fd >= 0) ::close(fd);
          fd = -1;
        }
      }
      if (fd >= 0) ::close(fd);
      done += n;
      failed += bad;
    });
  }
  for (auto& w : workers) w.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  Rate r;
  r.rps = done / secs;
  r.cpuPer10k = done ? (cpuSeconds(t.pid) - cpu0) / done * 10'000 : 0;
  r.failures = failed;
  return r;
}

std::string loadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

// ---- bulk transfers ----

enum class Path { Forward, Connect, Direct };
enum class Direction { Download, Upload };

// A response head, then its body of Content-Length bytes read and dropped; false on any fault.
bool readBody(int fd, std::vector<char>& buf) {
  std::string head;
  size_t end;
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) return false;
    head.append(buf.data(), n);
  }
  auto at = head.find("Content-Length: ");
  if (!head.starts_with("HTTP/1.1 200") || at == std::string::npos) return false;
  uint64_t want = std::strtoull(head.c_str() + at + 16, nullptr, 10);
  uint64_t got = head.size() - end - 4;
  while (got < want) {
    ssize_t n = ::recv(fd, buf.data(), std::min<uint64_t>(buf.size(), want - got), 0);
    if (n <= 0) return false;
    got += n;
  }
  return got == want;
}

// One transfer of bytes to or from the origin: its rate in MB/s, 0 on failure.
double bulk(uint16_t proxyPort, uint16_t originPort, Path path, Direction dir, uint64_t bytes) {
  static std::vector<char> buf(1 << 20, 'y');
  auto start = Clock::now();
  tormel::Fd conn(connectTo(path == Path::Direct ? originPort : proxyPort));
  if (!conn) return 0;
  const int fd = conn.get();
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (path == Path::Connect) {
    static const std::string established = "HTTP/1.1 200 Connection Established\r\n\r\n";
    if (!sendAll(fd, "CONNECT " + OriginName + ":80 HTTP/1.1\r\nHost: " + OriginName + ":80\r\n\r\n") ||
        !readExact(fd, buf.data(), established.size()) || std::string_view(buf.data(), established.size()) != established)
      return 0;
  }
  std::string target = (path == Path::Forward ? "http://" + OriginName : "") + "/bulk";
  std::string host = "\r\nHost: " + OriginName + "\r\n";
  if (dir == Direction::Download) {
    if (!sendAll(fd, "GET " + target + "/" + std::to_string(bytes) + " HTTP/1.1" + host + "\r\n") || !readBody(fd, buf))
      return 0;
  } else {
    if (!sendAll(fd, "POST " + target + " HTTP/1.1" + host + "Content-Length: " + std::to_string(bytes) + "\r\n\r\n"))
      return 0;
    for (uint64_t left = bytes; left > 0;) {
      size_t piece = std::min<uint64_t>(left, buf.size());
      if (!sendAll(fd, std::string_view(buf.data(), piece))) return 0;
      left -= piece;
    }
    if (!readBody(fd, buf)) return 0;
  }
  return bytes / 1e6 / std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Idle {
  Usage with;
  int threadsBefore = 0;
};
Idle idle(const Target& t) {
  if (int warm = openTunnel(t); warm >= 0) ::close(warm);  // threads started on first use are counted before
  std::this_thread::sleep_for(100ms);
  Usage before = usage(t.pid);
  std::vector<int> fds;
  for (int i = 0; i < IdleConnections; ++i) {
    int fd = openTunnel(t);
    if (fd < 0) {
      std::printf("  %s: tunnel %d failed\n", t.name, i);
      break;
    }
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(200ms);  // let the proxy settle before reading its figures
  Usage with = usage(t.pid);
  for (int fd : fds) ::close(fd);
  std::printf("  %-10s %4zu tunnels: RSS %6.1f MB -> %6.1f MB (%5.1f KiB each), threads %4d -> %4d\n", t.name,
              fds.size(), before.rssKiB / 1024.0, with.rssKiB / 1024.0,
              fds.empty() ? 0 : double(with.rssKiB - before.rssKiB) / fds.size(), before.threads, with.threads);
  return {with, before.threads};
}

std::string socksByName(const std::string& name, uint16_t port) {
  return "\x05\x01\x00\x03"s + char(name.size()) + name + char(port >> 8) + char(port & 0xff);
}
std::string socksByAddress(uint16_t port) {
  return "\x05\x01\x00\x01\x7f\x00\x00\x01"s + char(port >> 8) + char(port & 0xff);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  int clients = argc > 3 ? std::atoi(argv[3]) : 32;
  std::string only = argc > 4 ? argv[4] : "";  // "idle", "connection", "tunnel", "forward" or "bulk": that part alone
  uint64_t bulkBytes = (argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 1024) << 20;
  if (::access("/usr/bin/microsocks", X_OK) != 0) {
    std::fprintf(stderr, "microsocks missing (Debian package microsocks)\n");
    return 77;
  }
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  ::signal(SIGPIPE, SIG_IGN);

  Child origin = spawn([](int fd) { runOrigin(fd); });
  Child ours = spawn([&](int fd) { runOurs(origin.port, fd); });
  auto msPort = static_cast<uint16_t>(tormel::e2e::freePort());
  pid_t ms = ::fork();
  if (ms == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::string port = std::to_string(msPort);
    ::execl("/usr/bin/microsocks", "microsocks", "-i", "127.0.0.1", "-p", port.c_str(), (char*)nullptr);
    std::_Exit(127);
  }
  for (int i = 0; i < 200; ++i) {
    int fd = connectTo(msPort);
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }

  Target targets[] = {{"ours", ours.pid, ours.port, socksByName(OriginName, 80)},
                      {"microsocks", ms, msPort, socksByAddress(origin.port)}};

  std::vector<std::string> goals;
  auto goal = [&](const std::string& label, double v, const char* op, double target) {
    bool met = op[0] == '>' ? v >= target : v <= target;
    char line[256];
    std::snprintf(line, sizeof line, "  %-58s %7.2f  (goal %s %.2f: %s)", label.c_str(), v, op, target,
                  met ? "met" : "NOT met");
    goals.push_back(line);
  };

  if (only.empty() || only == "idle") {
    std::printf("Idle proxied connections (SOCKS5 tunnels to the origin, held open), load average %s:\n",
                loadAverage().c_str());
    Idle i = idle(targets[0]);
    idle(targets[1]);
    goal("ours, resident memory with 2,048 idle tunnels, MB", i.with.rssKiB / 1024.0, "<=", 64);
    goal("ours, threads with 2,048 idle tunnels / with none", double(i.with.threads) / i.threadsBefore, "<=", 1);
  }

  // Each series runs ours in its mode and microsocks in the peer's mode, alternating in every round.
  struct Series {
    const char* name;
    const char* label;
    Mode mode, peerMode;
    const char* peerLabel;
    double goal;  // 0: none
  } series[] = {{"connection", "new SOCKS5 connection per request", Mode::ConnectionPerRequest,
                 Mode::ConnectionPerRequest, "the same", 1.0},
                {"tunnel", "requests over kept-open SOCKS5 tunnels", Mode::KeptTunnel, Mode::KeptTunnel, "the same", 1.0},
                {"forward", "plain-HTTP forwarding, kept-open connections", Mode::KeptForward, Mode::KeptTunnel,
                 "its kept-open tunnels", 0}};
  std::printf("\nSmall HTTP requests, %d clients, %d s per run, %d rounds:\n", clients, seconds, rounds);
  std::vector<std::string> loads;
  for (const auto& s : series) {
    if (!only.empty() && only != s.name) continue;
    std::vector<double> rps[2], cpu[2], ratios;
    long failures[2] = {};
    for (int round = 0; round < rounds; ++round) {
      std::string load = loadAverage();
      loads.push_back(load.substr(0, load.find(' ')));
      // Ours first in odd rounds, microsocks first in even ones.
      for (int k = 0; k < 2; ++k) {
        int i = round % 2 ? 1 - k : k;
        Rate r = measure(targets[i], i == 0 ? s.mode : s.peerMode, clients, seconds);
        rps[i].push_back(r.rps);
        cpu[i].push_back(r.cpuPer10k);
        failures[i] += r.failures;
      }
      ratios.push_back(rps[0].back() / std::max(rps[1].back(), 1e-9));
      std::printf("  round %d, load average %s: %s %.0f req/s, microsocks (%s) %.0f req/s, ratio %.2f\n", round + 1,
                  load.c_str(), s.label, rps[0].back(), s.peerLabel, rps[1].back(), ratios.back());
    }
    for (int i = 0; i < 2; ++i)
      std::printf("  median   %-10s %9.0f req/s, %.2f CPU s per 10k requests%s\n", targets[i].name, median(rps[i]),
                  median(cpu[i]), failures[i] ? (" (" + std::to_string(failures[i]) + " failed)").c_str() : "");
    std::string what = std::string(s.label) + ", ours / microsocks";
    if (s.goal > 0) {
      goal(what, median(ratios), ">=", s.goal);
    } else {
      char line[256];
      std::snprintf(line, sizeof line, "  %-58s %7.2f  (no goal)", (what + "' tunnels").c_str(), median(ratios));
      goals.push_back(line);
    }
  }
  if (only.empty() || only == "bulk") {
    // Forwarding against CONNECT, both ours, alternating which goes first; direct for scale.
    std::printf("\nBulk transfers of %.0f MiB, one connection, %d rounds:\n", bulkBytes / 1048576.0, rounds);
    struct Way {
      Direction dir;
      const char* name;
    } ways[] = {{Direction::Download, "download"}, {Direction::Upload, "upload"}};
    for (const auto& w : ways) {
      std::vector<double> rate[3], cpu[2], ratios;
      for (int round = 0; round < rounds; ++round) {
        std::string load = loadAverage();
        loads.push_back(load.substr(0, load.find(' ')));
        for (int k = 0; k < 2; ++k) {
          int i = round % 2 ? 1 - k : k;
          double cpu0 = cpuSeconds(ours.pid);
          rate[i].push_back(bulk(ours.port, origin.port, i == 0 ? Path::Forward : Path::Connect, w.dir, bulkBytes));
          cpu[i].push_back((cpuSeconds(ours.pid) - cpu0) / (bulkBytes / 1073741824.0));
        }
        rate[2].push_back(bulk(ours.port, origin.port, Path::Direct, w.dir, bulkBytes));
        ratios.push_back(rate[0].back() / std::max(rate[1].back(), 1e-9));
        std::printf("  %s round %d, load average %s: forwarding %.0f MB/s, CONNECT %.0f MB/s, ratio %.2f; direct %.0f MB/s\n",
                    w.name, round + 1, load.c_str(), rate[0].back(), rate[1].back(), ratios.back(), rate[2].back());
      }
      std::printf("  median   %s: forwarding %.0f MB/s (%.2f CPU s per GiB), CONNECT %.0f MB/s (%.2f CPU s per GiB), "
                  "direct %.0f MB/s\n",
                  w.name, median(rate[0]), median(cpu[0]), median(rate[1]), median(cpu[1]), median(rate[2]));
      goal(std::string("bulk ") + w.name + " by forwarding / through CONNECT", median(ratios), ">=", 0.9);
    }
  }
  if (!goals.empty()) {
    std::printf("\nGoals, each the median of the per-round ratios; 1-minute load average at the rounds' starts:");
    for (const auto& l : loads) std::printf(" %s", l.c_str());
    std::printf("\n");
    for (const auto& g : goals) std::printf("%s\n", g.c_str());
  }

  for (pid_t pid : {ours.pid, origin.pid, ms}) ::kill(pid, SIGTERM);
  for (pid_t pid : {ours.pid, origin.pid, ms}) ::waitpid(pid, nullptr, 0);
  return 0;
}
