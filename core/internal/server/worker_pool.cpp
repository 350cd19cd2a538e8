/*
 * Runs jobs on threads that are started on demand and end after staying idle. submit queues a job
 * and either wakes a waiting thread or starts one; loop takes jobs in order until it times out or
 * the pool stops. A thread cannot join itself, so it moves its handle to ended_ for a later submit
 * or stop to join.
 */
#include "server/worker_pool.h"

#include <exception>
#include <string>

#include "base/log.h"

namespace tormel::server {

void WorkerPool::submit(std::function<void()> job) {
  std::vector<std::thread> ended;
  {
    std::lock_guard lk(mu_);
    ended.swap(ended_);
    jobs_.push_back(std::move(job));
    // A notified thread counts as waiting until it wakes, so the whole queue is compared: with one
    // waiter and two quick submits, the second sees 1 < 2 and starts a thread.
    if (waiting_ >= jobs_.size()) {
      cv_.notify_one();
    } else {
      // The shared pointer keeps the pool alive even for a detached thread, so the pool must be
      // owned by a shared_ptr.
      std::thread t([self = shared_from_this()] { self->loop(); });
      auto id = t.get_id();
      threads_.emplace(id, Worker{std::move(t), false});
    }
  }
  for (auto& t : ended) t.join();
}

void WorkerPool::stop(std::chrono::milliseconds bound) {
  std::vector<std::thread> join;
  std::deque<std::function<void()>> dropped;  // never started, so nothing waits for them
  size_t left = 0;
  {
    std::unique_lock lk(mu_);
    stopping_ = true;
    cv_.notify_all();
    drained_.wait_for(lk, bound, [&] { return busy_ == 0 && jobs_.empty(); });
    dropped.swap(jobs_);
    join.swap(ended_);
    for (auto& [id, w] : threads_) {
      if (w.busy) {
        w.thread.detach();
        ++left;
      } else {
        join.push_back(std::move(w.thread));
      }
    }
    threads_.clear();
  }
  if (left) logLine("http: " + std::to_string(left) + " handler(s) still running at shut-down");
  // Joined without mu_, which idle threads need in order to wake and leave loop.
  for (auto& t : join) t.join();
}

void WorkerPool::loop() {
  std::unique_lock lk(mu_);
  auto id = std::this_thread::get_id();
  for (;;) {
    if (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      setBusy(id, true);
      ++busy_;
      lk.unlock();
      // A handler's own throw is answered 500 by its session; what still escapes here is logged.
      try {
        job();
      } catch (const std::exception& e) {
        logLine(std::string("http: worker job failed: ") + e.what());
      } catch (...) {
        logLine("http: worker job failed: unknown exception");
      }
      // Destroys what the job captured before mu_ is taken again.
      job = nullptr;
      lk.lock();
      setBusy(id, false);
      if (--busy_ == 0 && jobs_.empty()) drained_.notify_all();
      continue;
    }
    if (stopping_) break;
    ++waiting_;
    bool woke = cv_.wait_for(lk, idleEnd_, [&] { return !jobs_.empty() || stopping_; });
    --waiting_;
    if (!woke) break;
  }
  auto it = threads_.find(id);
  if (it != threads_.end()) {
    ended_.push_back(std::move(it->second.thread));
    threads_.erase(it);
  }
}

void WorkerPool::setBusy(std::thread::id id, bool b) {
  auto it = threads_.find(id);
  if (it != threads_.end()) it->second.busy = b;
}

}  // namespace tormel::server
