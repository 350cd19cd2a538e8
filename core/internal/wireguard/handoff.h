#pragma once
// A bounded queue between the stages of the data path: push waits while it is full, pop while it is empty;
// both give up once it is closed.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace tormel::wireguard {

template <class T>
class Handoff {
 public:
  explicit Handoff(size_t capacity) : capacity_(capacity) {}
  bool push(T v) {
    std::unique_lock lk(mu_);
    notFull_.wait(lk, [&] { return closed_ || q_.size() < capacity_; });
    if (closed_) return false;
    q_.push_back(std::move(v));
    notEmpty_.notify_one();
    return true;
  }
  std::optional<T> pop() {
    std::unique_lock lk(mu_);
    notEmpty_.wait(lk, [&] { return closed_ || !q_.empty(); });
    if (closed_) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    notFull_.notify_one();
    return v;
  }
  void close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    notFull_.notify_all();
    notEmpty_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable notFull_, notEmpty_;
  std::deque<T> q_;
  size_t capacity_;
  bool closed_ = false;
};

}  // namespace tormel::wireguard
