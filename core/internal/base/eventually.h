#pragma once
// For tests: waits for conditions that no event announces, by asking again every millisecond, among
// them "that thread is blocked in a call" (a test acts on a waiting read instead of sleeping and
// hoping it waits).
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace tormel {

// True once cond holds; false when it still does not after `limit` of real time, a bound that only a
// failing test reaches.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// True while thread tid of this process sleeps in the kernel (state S or D).
inline bool threadBlocked(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return false;
  const size_t name = line.rfind(')');  // the thread's name may hold spaces and parentheses
  if (name == std::string::npos || name + 2 >= line.size()) return false;
  const char state = line[name + 2];
  return state == 'S' || state == 'D';
}

// Records the calling thread, for a test that waits until it blocks: the thread stores its id with
// enter() just before the call, the test waits with blocked().
class BlockedThread {
 public:
  void enter() { tid_ = ::gettid(); }
  bool blockedNow() const { return tid_ != 0 && threadBlocked(tid_); }
  // Waits until it is blocked.
  bool blocked(std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    return eventually([&] { return blockedNow(); }, limit);
  }

 private:
  std::atomic<pid_t> tid_{0};
};

}  // namespace tormel
