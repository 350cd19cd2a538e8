// The completion thread: callbacks that cannot run where their event happened (inside a user's call,
// on lwIP's thread) run here, with no lock of the stack held, so a callback may start the next
// operation at once.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/tasks.h"
#include "netstack/netstack.h"

namespace tormel::netstack {

namespace {

class Executor {
 public:
  static Executor& instance() {
    static Executor* e = new Executor();  // lives until exit, as lwIP's own thread does
    return *e;
  }
  void post(std::function<void()> fn) {
    {
      std::lock_guard lk(mu_);
      q_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }

 private:
  Executor() {
    namedThread("netstack-cb", [this] { loop(); }).detach();
  }
  void loop() {
    std::deque<std::function<void()>> batch;
    for (;;) {
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return !q_.empty(); });
        batch.swap(q_);
      }
      for (auto& fn : batch) {
        try {
          fn();
        } catch (const std::exception& e) {
          logf("netstack : exception dans un rappel : %s", e.what());
        }
      }
      batch.clear();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
};

}  // namespace

void post(std::function<void()> fn) { Executor::instance().post(std::move(fn)); }

}  // namespace tormel::netstack
