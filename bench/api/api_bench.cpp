// Load benchmark of the local API on loopback, against a simulated core it starts itself. Rounds repeat
// the measures in alternating order (the machine's other load varies); each round prints its load
// average, and the summary gives the medians of the per-round figures and ratios beside their goals:
//  - GET /state with wrk at 64 and at 512 kept-alive connections (requests per second, p99), each next
//    to GET /health as the peer;
//  - the owner's GET /state on a new connection every 100 ms (p50 and p99 of a series), alone and beside
//    clients without the token in each shape of net/flood.h, 2,000 and twice as many unless told, each
//    reopening every connection that ends, with the core's CPU meanwhile;
//  - the time to open event streams (1,000 unless told) and for one state change to reach them all,
//    next to one stream; the core's resident memory before and with those streams open.
// Run: build/default/bench/api/api_bench [seconds per run, default 5] [rounds, default 3]
//      [streams, default 1000] [flood clients, default 2000]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "net/flood.h"
#include "process.h"

namespace tormel::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
constexpr int kFanOutRounds = 5;
constexpr auto kOwnerWait = 15s;  // an owner's request unanswered this long counts as failed

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

std::string loadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

struct WrkResult {
  double rps = 0;
  double p99ms = 0;
  long errors = 0;  // socket errors and non-2xx answers
};

// wrk's duration text ("812.00us", "1.52ms", "1.01s") in milliseconds.
double toMs(const std::string& t) {
  double v = std::atof(t.c_str());
  if (t.ends_with("us")) return v / 1000;
  if (t.ends_with("ms")) return v;
  if (t.ends_with("s")) return v * 1000;
  return v;
}

WrkResult runWrk(const MockCore& core, const std::string& path, int connections, int seconds) {
  std::string cmd = "wrk -t4 -c" + std::to_string(connections) + " -d" + std::to_string(seconds) +
                    "s --latency -H 'Authorization: Bearer " + core.token + "' http://127.0.0.1:" +
                    std::to_string(core.port) + path + " 2>&1";
  WrkResult r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char line[512];
  while (std::fgets(line, sizeof line, p)) {
    std::string s(line);
    if (auto at = s.find("Requests/sec:"); at != std::string::npos) r.rps = std::atof(s.c_str() + at + 13);
    if (auto at = s.find(" 99%"); at != std::string::npos) {
      std::string rest = s.substr(at + 4);
      size_t b = rest.find_first_not_of(" \t"), e = rest.find_first_of(" \t\n", b);
      r.p99ms = toMs(rest.substr(b, e - b));
    }
    long a = 0, b = 0, c = 0, d = 0;
    if (std::sscanf(line, " Socket errors: connect %ld, read %ld, write %ld, timeout %ld", &a, &b, &c, &d) == 4)
      r.errors += a + b + c + d;
    if (std::sscanf(line, " Non-2xx or 3xx responses: %ld", &a) == 1) r.errors += a;
  }
  ::pclose(p);
  return r;
}

// The owner's GET /state, each on a new connection, every 100 ms for `seconds`: p50 and p99 of connect
// to answer, and how many got no answer (counted at the wait limit).
struct Owner {
  double p50ms = 0;
  double p99ms = 0;
  int requests = 0;
  int failed = 0;
};
Owner owner(const MockCore& core, int seconds) {
  HttpCall call{.path = "/state", .headers = {{"Authorization", "Bearer " + core.token}}};
  std::vector<double> ms;
  Owner o;
  auto end = Clock::now() + std::chrono::seconds(seconds);
  for (auto next = Clock::now(); next < end || ms.empty(); next += 100ms) {
    std::this_thread::sleep_until(next);  // an owner asks now and then, not in a loop
    auto t0 = Clock::now();
    auto r = httpRequest(core.port, call, kOwnerWait);
    double took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (r.status != 200) {
      ++o.failed;
      took = std::chrono::duration<double, std::milli>(kOwnerWait).count();
    }
    ms.push_back(took);
    if (Clock::now() > next) next = Clock::now();
  }
  o.p50ms = percentile(ms, 0.5);
  o.p99ms = percentile(ms, 0.99);
  o.requests = int(ms.size());
  return o;
}

// CPU time the process has used, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(f, line);
  size_t at = line.rfind(')');
  if (at == std::string::npos) return 0;
  std::istringstream rest(line.substr(at + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

long rssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  return -1;
}

// Open event streams read without blocking; counts "state" records per stream.
class Streams {
 public:
  Streams(const MockCore& core, int n) : buf_(n), seen_(n, 0) {
    std::string req = "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(core.port) +
                      "\r\nAuthorization: Bearer " + core.token + "\r\n\r\n";
    for (int i = 0; i < n; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(core.port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
          ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) {
        std::fprintf(stderr, "stream %d: %s\n", i, std::strerror(errno));
        std::exit(1);
      }
      ::fcntl(fd, F_SETFL, O_NONBLOCK);
      fds_.push_back(pollfd{fd, POLLIN, 0});
    }
  }
  ~Streams() {
    for (auto& p : fds_) ::close(p.fd);
  }
  // Reads until every stream has seen `want` state records; false on time-out.
  bool waitAll(int want, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto deadline = Clock::now() + limit;
    for (;;) {
      bool all = true;
      for (size_t i = 0; i < fds_.size(); ++i) all = all && seen_[i] >= want;
      if (all) return true;
      if (Clock::now() > deadline) return false;
      if (::poll(fds_.data(), fds_.size(), 100) < 0) return false;
      for (size_t i = 0; i < fds_.size(); ++i) {
        if (!(fds_[i].revents & POLLIN)) continue;
        char tmp[65536];
        ssize_t n;
        while ((n = ::recv(fds_[i].fd, tmp, sizeof tmp, 0)) > 0) buf_[i].append(tmp, size_t(n));
        for (size_t at; (at = buf_[i].find("event: state\n")) != std::string::npos;) {
          ++seen_[i];
          buf_[i].erase(0, at + 13);
        }
        // Keep only a tail that may hold the start of the next record's name.
        if (buf_[i].size() > 16) buf_[i].erase(0, buf_[i].size() - 16);
      }
    }
  }

 private:
  std::vector<pollfd> fds_;
  std::vector<std::string> buf_;
  std::vector<int> seen_;
};

// Times one accepted settings change until every stream has its "state" record; the median of the rounds.
std::pair<double, double> fanOut(MockCore& core, Streams& s, int& records) {
  std::vector<double> ms;
  for (int round = 0; round < kFanOutRounds; ++round) {
    auto t0 = Clock::now();
    auto r = core.call("PUT", "/settings", round % 2 ? R"({"killSwitch":true})" : R"({"killSwitch":false})");
    if (r.status != 200 || !s.waitAll(++records)) {
      std::fprintf(stderr, "change %d not delivered (status %d)\n", round, r.status);
      std::exit(1);
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms.back()};
}

// GET /state next to GET /health at one number of connections, in the round's order.
struct Pair {
  WrkResult state, health;
};
Pair wrkPair(const MockCore& core, int connections, int seconds, bool healthFirst) {
  Pair p;
  if (healthFirst) p.health = runWrk(core, "/health", connections, seconds);
  p.state = runWrk(core, "/state", connections, seconds);
  if (!healthFirst) p.health = runWrk(core, "/health", connections, seconds);
  return p;
}

std::string errorsText(const WrkResult& r) {
  return r.errors ? "  (" + std::to_string(r.errors) + " errors)" : "";
}

struct Series {
  std::vector<double> rps, p99, health, ratio;
  void add(const Pair& p) {
    rps.push_back(p.state.rps);
    p99.push_back(p.state.p99ms);
    health.push_back(p.health.rps);
    ratio.push_back(p.health.rps > 0 ? p.state.rps / p.health.rps : 0);
  }
};

void printPair(const char* label, const Pair& p) {
  std::printf("  %-34s %8.0f req/s  p99 %8.2f ms%s | /health %8.0f req/s  p99 %8.2f ms%s | ratio %.2f\n", label,
              p.state.rps, p.state.p99ms, errorsText(p.state).c_str(), p.health.rps, p.health.p99ms,
              errorsText(p.health).c_str(), p.health.rps > 0 ? p.state.rps / p.health.rps : 0);
}

int run(int seconds, int rounds, int streams, int floodClients) {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 16384);
  ::setrlimit(RLIMIT_NOFILE, &rl);  // the core inherits it

  MockCore core;
  if (core.token.empty()) {
    std::fprintf(stderr, "core did not start:\n%s\n", core.proc->log().c_str());
    return 1;
  }
  long rssIdle = rssKiB(core.proc->pid());

  std::printf("%d rounds, %d s per run, %u cores\n", rounds, seconds, std::thread::hardware_concurrency());
  Series c64, c512;
  std::vector<double> alone;
  struct FloodSeries {
    net::Flood::Shape shape;
    int clients;
    std::string label;
    std::vector<double> p50, p99;
    int failed = 0;
  };
  std::vector<FloodSeries> floods;
  for (int clients : {floodClients, 2 * floodClients})
    for (auto shape : {net::Flood::Shape::Silent, net::Flood::Shape::Hold, net::Flood::Shape::Drip,
                       net::Flood::Shape::Churn})
      floods.push_back({shape, clients, "with " + std::to_string(clients) + " " + net::Flood::name(shape)});
  for (int round = 0; round < rounds; ++round) {
    bool odd = round % 2;
    std::printf("round %d  load %s\n", round + 1, loadAverage().c_str());
    auto p64 = wrkPair(core, 64, seconds, odd);
    printPair("GET /state, 64 connections", p64);
    c64.add(p64);
    auto p512 = wrkPair(core, 512, seconds, !odd);
    printPair("GET /state, 512 kept-alive", p512);
    c512.add(p512);

    // The owner alone, then beside each flood; the order turns round every other round.
    std::vector<std::function<void()>> runs;
    runs.push_back([&] {
      auto a = owner(core, seconds);
      std::printf("  %-38s p50 %8.2f ms  p99 %8.2f ms  (%d, %d failed)\n", "owner's GET /state alone", a.p50ms, a.p99ms,
                  a.requests, a.failed);
      alone.push_back(a.p99ms);
    });
    for (auto& fl : floods) {
      runs.push_back([&] {
        net::Flood flood(uint16_t(core.port), fl.shape, fl.clients);
        std::this_thread::sleep_for(1s);  // the flood fills every place first
        long before = flood.reopened();
        double cpu = cpuSeconds(core.proc->pid());
        auto t0 = Clock::now();
        auto o = owner(core, seconds);
        double took = std::chrono::duration<double>(Clock::now() - t0).count();
        cpu = cpuSeconds(core.proc->pid()) - cpu;
        double reopened = double(flood.reopened() - before) / took;
        std::printf("  %-38s p50 %8.2f ms  p99 %8.2f ms  (%d, %d failed)  %6.0f reopened/s  core CPU %3.0f%%  load %s\n",
                    fl.label.c_str(), o.p50ms, o.p99ms, o.requests, o.failed, reopened, 100 * cpu / took,
                    loadAverage().c_str());
        fl.p50.push_back(o.p50ms);
        fl.p99.push_back(o.p99ms);
        fl.failed += o.failed;
      });
    }
    if (odd) std::reverse(runs.begin(), runs.end());
    for (auto& r : runs) r();
  }

  std::printf("medians of %d rounds (load now %s):\n", rounds, loadAverage().c_str());
  std::printf("  GET /state, 64 connections:   %8.0f req/s (goal >= 30000), p99 %7.2f ms (goal < 5); vs /health %.2f\n",
              median(c64.rps), median(c64.p99), median(c64.ratio));
  std::printf("  GET /state, 512 kept-alive:   %8.0f req/s, p99 %7.2f ms (goal < 200); vs /health %.2f\n",
              median(c512.rps), median(c512.p99), median(c512.ratio));
  std::printf("  owner's GET /state, new connection, alone: p99 %.2f ms\n", median(alone));
  for (auto& fl : floods)
    std::printf("  %-38s p50 %8.2f ms  p99 %8.2f ms (goal < %d)  %d failed (goal 0)\n", fl.label.c_str(),
                median(fl.p50), median(fl.p99), fl.clients > floodClients ? 200 : 100, fl.failed);

  int records1 = 1;
  Streams one(core, 1);
  if (!one.waitAll(records1)) return 1;
  auto [oneMedian, oneMax] = fanOut(core, one, records1);

  long rssBefore = rssKiB(core.proc->pid());
  int records = 1;
  auto openStart = Clock::now();
  Streams many(core, streams);
  if (!many.waitAll(records)) {
    std::fprintf(stderr, "the %d streams did not all open\n", streams);
    return 1;
  }
  double openMs = std::chrono::duration<double, std::milli>(Clock::now() - openStart).count();
  long rssStreams = rssKiB(core.proc->pid());
  auto [manyMedian, manyMax] = fanOut(core, many, records);

  std::printf("event streams (load %s):\n", loadAverage().c_str());
  std::printf("  %d streams open with their first state record in %.0f ms\n", streams, openMs);
  std::printf("  state change to   1 stream : median %7.2f ms  max %7.2f ms (%d changes)\n", oneMedian, oneMax,
              kFanOutRounds);
  std::printf("  state change to %d streams: median %7.2f ms  max %7.2f ms\n", streams, manyMedian, manyMax);
  if (oneMedian > 0) std::printf("  %d streams vs 1 stream: %.1f\n", streams, manyMedian / oneMedian);
  std::printf("core RSS: idle %ld KiB, after load %ld KiB, with %d streams %ld KiB (%.1f KiB per stream)\n", rssIdle,
              rssBefore, streams, rssStreams, double(rssStreams - rssBefore) / streams);
  return 0;
}

}  // namespace
}  // namespace tormel::e2e

int main(int argc, char** argv) {
  auto arg = [&](int i, int fallback) {
    int v = argc > i ? std::atoi(argv[i]) : 0;
    return v > 0 ? v : fallback;
  };
  return tormel::e2e::run(arg(1, 5), arg(2, 3), arg(3, 1000), arg(4, 2000));
}
