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

// Items that several threads work on at once and that are passed on in the order they entered, so a peer's
// packets stay in order. Whichever thread finishes the oldest item passes it on, then every finished item after
// it: no thread waits only to pass items on, and none is woken for it.
template <class T>
class Ordered {
 public:
  // Items enter in the order they must leave.
  void enter(T item) {
    std::lock_guard lk(mu_);
    order_.push_back({item, false});
  }
  // The work on item is finished. When that makes the oldest items finished and nobody is passing items on, the
  // caller passes them on, one pass(item) each, in order; one thread at a time does. Looks at the front again
  // before it stops, so no finished item is left behind.
  template <class F>
  void done(T item, F&& pass) {
    std::unique_lock lk(mu_);
    auto it = std::find_if(order_.begin(), order_.end(), [&](const Slot& s) { return s.item == item; });
    if (it == order_.end()) return;
    it->done = true;
    if (it != order_.begin() || passing_) return;
    passing_ = true;
    while (!closed_ && !order_.empty() && order_.front().done) {
      T v = order_.front().item;
      order_.pop_front();
      lk.unlock();
      pass(v);
      lk.lock();
    }
    passing_ = false;
  }
  // Nothing is passed on from here on.
  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
  }

 private:
  struct Slot {
    T item;
    bool done;
  };
  std::mutex mu_;
  std::deque<Slot> order_;  // every item in flight, in order
  bool passing_ = false;
  bool closed_ = false;
};

// Turns at reading among a group of threads: one reads at a time. A thread giving its turn up wakes another to
// take it only when asked to (its reading fell behind); otherwise the turn waits for the next thread that comes
// for it, most often the same one, and a single thread does all the work while it keeps up.
class Turn {
 public:
  // Waits for the turn; false once closed.
  bool take() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || !taken_; });
    if (closed_) return false;
    taken_ = true;
    return true;
  }
  void give(bool wakeAnother) {
    {
      std::lock_guard lk(mu_);
      taken_ = false;
    }
    if (wakeAnother) cv_.notify_one();
  }
  void close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool taken_ = false, closed_ = false;
};

}  // namespace tormel::wireguard
