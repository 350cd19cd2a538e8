#pragma once
// A group of background threads that knows what is running, so shut-down and tests can wait for
// them with a bound.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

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
  // True when every task ended within the time.
  bool waitFor(std::chrono::milliseconds limit);
  void wait();
  size_t running() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t running_ = 0;
};

}  // namespace tormel
