// Load benchmark of the local API on loopback, against a simulated core it starts itself:
//  - GET /state with wrk at 64 connections (requests per second, p99), next to GET /health as the peer;
//  - the time to open event streams (1,000 unless told) and for one state change to reach them all, next to
//    one stream;
//  - the core's resident memory before and with those streams open.
// Run: build/default/bench/api/api_bench [seconds per wrk run, default 5] [streams, default 1000]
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
#include <string>
#include <vector>

#include "process.h"

namespace tormel::e2e {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 5;

struct WrkResult {
  double rps = 0;
  double p99ms = 0;
};

// wrk's duration text ("812.00us", "1.52ms", "1.01s") in milliseconds.
double toMs(const std::string& t) {
  double v = std::atof(t.c_str());
  if (t.ends_with("us")) return v / 1000;
  if (t.ends_with("ms")) return v;
  if (t.ends_with("s")) return v * 1000;
  return v;
}

WrkResult runWrk(const MockCore& core, const std::string& path, int seconds) {
  std::string cmd = "wrk -t4 -c64 -d" + std::to_string(seconds) + "s --latency -H 'Authorization: Bearer " +
                    core.token + "' http://127.0.0.1:" + std::to_string(core.port) + path + " 2>&1";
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
    if (s.find("Non-2xx") != std::string::npos) std::fprintf(stderr, "wrk: %s", line);
  }
  ::pclose(p);
  return r;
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
  for (int round = 0; round < kRounds; ++round) {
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

int run(int seconds, int streams) {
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

  auto health = runWrk(core, "/health", seconds);
  auto state = runWrk(core, "/state", seconds);
  std::printf("GET /state   %10.0f req/s   p99 %7.2f ms   (64 connections, %d s)\n", state.rps, state.p99ms, seconds);
  std::printf("GET /health  %10.0f req/s   p99 %7.2f ms   (peer)\n", health.rps, health.p99ms);
  if (health.rps > 0) std::printf("/state vs /health throughput: %.2f\n", state.rps / health.rps);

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

  std::printf("%d streams open with their first state record in %.0f ms\n", streams, openMs);
  std::printf("state change to   1 stream : median %7.2f ms  max %7.2f ms (%d rounds)\n", oneMedian, oneMax, kRounds);
  std::printf("state change to %d streams: median %7.2f ms  max %7.2f ms\n", streams, manyMedian, manyMax);
  if (oneMedian > 0) std::printf("%d streams vs 1 stream: %.1f\n", streams, manyMedian / oneMedian);
  std::printf("core RSS: idle %ld KiB, after load %ld KiB, with %d streams %ld KiB (%.1f KiB per stream)\n", rssIdle,
              rssBefore, streams, rssStreams, double(rssStreams - rssBefore) / streams);
  return 0;
}

}  // namespace
}  // namespace tormel::e2e

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  int streams = argc > 2 ? std::atoi(argv[2]) : 1000;
  return tormel::e2e::run(seconds > 0 ? seconds : 5, streams > 0 ? streams : 1000);
}
