// One measured launch of a windowed program: the time from its start to the first frame of its
// window that shows drawn content, and, after an idle time, the memory of its whole process tree.
//
//   desktop_bench TITLE IDLE_SECONDS PROGRAM [ARGS...]     (an empty TITLE takes any window)
//
// Prints one line: "start_ms=… rss_kb=… pss_kb=… processes=…" (memory only when IDLE_SECONDS > 0).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "x11_window.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using tormel::desktop::gui::XWindows;

std::map<pid_t, pid_t> parents() {
  std::map<pid_t, pid_t> out;
  DIR* d = opendir("/proc");
  while (dirent* e = d ? readdir(d) : nullptr) {
    pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream f("/proc/" + std::string(e->d_name) + "/stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    // "pid (name) state ppid ...": the name may hold spaces, so read after its last ")".
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    out[pid] = ppid;
  }
  if (d) closedir(d);
  return out;
}

std::set<pid_t> tree(pid_t root) {
  auto p = parents();
  std::set<pid_t> out{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (auto [pid, ppid] : p)
      if (out.contains(ppid) && out.insert(pid).second) grew = true;
  }
  return out;
}

long field(const std::string& path, const std::string& key) {
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with(key)) return std::atol(line.c_str() + key.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: desktop_bench TITLE IDLE_SECONDS PROGRAM [ARGS...]\n");
    return 2;
  }
  std::string title = argv[1];
  int idle = std::atoi(argv[2]);
  XWindows x;

  auto start = Clock::now();
  pid_t pid;
  if (posix_spawn(&pid, argv[3], nullptr, nullptr, argv + 3, environ) != 0) {
    std::perror("spawn");
    return 1;
  }
  double startMs = -1;
  for (auto deadline = start + 30s; Clock::now() < deadline;) {
    if (auto w = x.find(pid, title)) {
      auto frame = x.grab(*w);
      if (frame && tormel::desktop::gui::hasContent(*frame)) {
        startMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        break;
      }
    }
    if (waitpid(pid, nullptr, WNOHANG) == pid) break;
    std::this_thread::sleep_for(2ms);
  }
  std::printf("start_ms=%.0f", startMs);
  if (idle > 0 && startMs >= 0) {
    std::this_thread::sleep_for(std::chrono::seconds(idle));
    long rss = 0, pss = 0;
    auto procs = tree(pid);
    for (pid_t p : procs) {
      rss += field("/proc/" + std::to_string(p) + "/status", "VmRSS:");
      pss += field("/proc/" + std::to_string(p) + "/smaps_rollup", "Pss:");
    }
    std::printf(" rss_kb=%ld pss_kb=%ld processes=%zu", rss, pss, procs.size());
  }
  std::printf("\n");
  for (pid_t p : tree(pid)) kill(p, SIGKILL);
  waitpid(pid, nullptr, 0);
  return startMs >= 0 ? 0 : 1;
}
