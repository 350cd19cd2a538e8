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
  {
    std::lock_guard lk(mu_);
    ++running_;
  }
  std::thread([this, name = std::move(name), fn = std::move(fn)]() mutable {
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
    cv_.notify_all();  // under the lock: the group may be destroyed as soon as it is released
  }).detach();
}

bool TaskGroup::waitFor(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return running_ == 0; });
}

void TaskGroup::wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return running_ == 0; });
}

size_t TaskGroup::running() const {
  std::lock_guard lk(mu_);
  return running_;
}

}  // namespace tormel
