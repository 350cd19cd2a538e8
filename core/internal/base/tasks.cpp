#include "base/tasks.h"

#include <pthread.h>

#include <exception>

#include "base/log.h"

namespace tormel {

void nameThisThread(const char* name) {
#ifdef __APPLE__
  pthread_setname_np(name);
#else
  pthread_setname_np(pthread_self(), name);
#endif
}

TaskGroup::~TaskGroup() { wait(); }

void TaskGroup::spawn(std::string name, std::function<void()> fn) {
  reap();
  std::lock_guard lk(mu_);
  const uint64_t id = nextId_++;
  // Added under the lock the thread takes last, so it is listed before it can end.
  threads_.emplace(id, std::thread([this, id, name = std::move(name), fn = std::move(fn)]() mutable {
    try {
      fn();
    } catch (const std::exception& e) {
      logf("%s : %s", name, e.what());
    } catch (...) {
      logf("%s : erreur inconnue", name);
    }
    fn = nullptr;  // release what the task holds before the group can see it ended
    std::lock_guard lk(mu_);
    --running_;
    ended_.push_back(id);
    cv_.notify_all();
  }));
  ++running_;
}

void TaskGroup::reap() {
  std::vector<std::thread> done;
  {
    std::lock_guard lk(mu_);
    for (uint64_t id : ended_) {
      auto it = threads_.find(id);
      done.push_back(std::move(it->second));
      threads_.erase(it);
    }
    ended_.clear();
  }
  for (auto& t : done) t.join();  // past its last use of the group: only the thread's own exit is left
}

bool TaskGroup::waitFor(std::chrono::milliseconds limit) {
  {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, limit, [&] { return running_ == 0; })) return false;
  }
  reap();
  return true;
}

void TaskGroup::wait() {
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return running_ == 0; });
  }
  reap();
}

size_t TaskGroup::running() const {
  std::lock_guard lk(mu_);
  return running_;
}

}  // namespace tormel
