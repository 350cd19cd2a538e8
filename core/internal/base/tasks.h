#pragma once
// A group of background threads that knows what is running, so shut-down and tests can wait for
// them with a bound.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tormel {

// Names the calling thread in process listings and profiles (up to 15 characters are kept).
void nameThisThread(const char* name);

// A thread that runs f under that name.
template <class F>
std::thread namedThread(const char* name, F f) {
  return std::thread([name, f = std::move(f)]() mutable {
    nameThisThread(name);
    f();
  });
}

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup();  // waits for every task
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn on a new thread. An exception in fn is logged and stops only that task.
  void spawn(std::string name, std::function<void()> fn);
  // True when every task ended within the time. Ended means its thread is gone too, with what it held
  // to its last moment (thread-local state of libraries included). Never called from a task.
  bool waitFor(std::chrono::milliseconds limit);
  void wait();
  size_t running() const;

 private:
  // Joins the threads whose tasks have ended.
  void reap();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t running_ = 0;
  uint64_t nextId_ = 0;
  std::map<uint64_t, std::thread> threads_;
  std::vector<uint64_t> ended_;  // tasks whose threads are on their way out
};

}  // namespace tormel
