#pragma once
// Hand-offs between the stages of the data path.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace tormel::wireguard {

// A bounded queue: push waits while it is full, pop while it is empty; both give up once it is closed.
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

// Items that several workers process in any order and one consumer takes back in the order they were
// handed in, so a peer's packets stay in order. Never blocks on submit: the owner bounds what is in flight.
template <class T>
class Ordered {
 public:
  void submit(T item) {
    {
      std::lock_guard lk(mu_);
      order_.push_back({item, false});
      pending_.push_back(item);
    }
    work_.notify_one();
  }
  // A worker's next item; nullopt once closed.
  std::optional<T> take() {
    std::unique_lock lk(mu_);
    work_.wait(lk, [&] { return closed_ || !pending_.empty(); });
    if (closed_) return std::nullopt;
    T v = pending_.front();
    pending_.pop_front();
    return v;
  }
  // A worker has finished item.
  void done(T item) {
    bool first;
    {
      std::lock_guard lk(mu_);
      auto it = std::find_if(order_.begin(), order_.end(), [&](const Slot& s) { return s.item == item; });
      if (it == order_.end()) return;
      it->done = true;
      first = it == order_.begin();
    }
    if (first) ready_.notify_one();
  }
  // While nothing is in flight, the thread that would submit may do an item's whole work itself, skipping two
  // thread hand-offs: true when it may, and until endInline() the consumer takes nothing.
  bool beginInline() {
    std::lock_guard lk(mu_);
    if (inline_ || consuming_ || !order_.empty()) return false;
    inline_ = true;
    return true;
  }
  void endInline() {
    {
      std::lock_guard lk(mu_);
      inline_ = false;
    }
    ready_.notify_one();
  }
  // The oldest item once it is finished; nullopt once closed. The consumer counts as busy with it until it
  // asks for the next one.
  std::optional<T> next() {
    std::unique_lock lk(mu_);
    consuming_ = false;
    ready_.wait(lk, [&] { return closed_ || (!inline_ && !order_.empty() && order_.front().done); });
    if (closed_) return std::nullopt;
    T v = order_.front().item;
    order_.pop_front();
    consuming_ = true;
    return v;
  }
  void close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    work_.notify_all();
    ready_.notify_all();
  }

 private:
  struct Slot {
    T item;
    bool done;
  };
  std::mutex mu_;
  std::condition_variable work_, ready_;
  std::deque<Slot> order_;  // every item in flight, in submission order
  std::deque<T> pending_;   // those no worker has taken yet
  bool inline_ = false, consuming_ = false;
  bool closed_ = false;
};

}  // namespace tormel::wireguard
