#pragma once
// Threads for the HTTP handlers: one more whenever every thread is busy, and a thread that stays idle
// ends. Jobs never wait for a free thread, so a handler blocked on the service holds up no other.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tormel::server {

class WorkerPool : public std::enable_shared_from_this<WorkerPool> {
 public:
  explicit WorkerPool(std::chrono::milliseconds idleEnd = std::chrono::seconds(30)) : idleEnd_(idleEnd) {}

  void submit(std::function<void()> job);

  // Lets queued and running jobs finish for at most `bound`; joins every thread that is done and
  // leaves a job that is still running to finish on its own (it keeps what it needs alive).
  void stop(std::chrono::milliseconds bound);

 private:
  struct Worker {
    std::thread thread;
    bool busy;
  };

  void loop();
  void setBusy(std::thread::id id, bool b);

  const std::chrono::milliseconds idleEnd_;
  std::mutex mu_;
  std::condition_variable cv_, drained_;
  std::deque<std::function<void()>> jobs_;
  std::map<std::thread::id, Worker> threads_;
  std::vector<std::thread> ended_;
  size_t waiting_ = 0;
  size_t busy_ = 0;
  bool stopping_ = false;
};

}  // namespace tormel::server
