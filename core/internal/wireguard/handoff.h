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

// Items that several workers process in any order and that are passed on in the order they were handed in, so
// a peer's packets stay in order. Whichever worker finishes the oldest item passes it on, then every finished
// item after it: no thread waits only to pass items on, and none is woken for it. Never blocks on submit: the
// owner bounds what is in flight.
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
  // A worker has finished item. When that makes the oldest items finished and nobody is passing items on, the
  // caller passes them on, one pass(item) each, in order; one thread at a time does.
  template <class F>
  void done(T item, F&& pass) {
    std::unique_lock lk(mu_);
    auto it = std::find_if(order_.begin(), order_.end(), [&](const Slot& s) { return s.item == item; });
    if (it == order_.end()) return;
    it->done = true;
    if (it == order_.begin()) drain(lk, pass);
  }
  // While nothing is in flight, the thread that would submit may do an item's whole work itself, skipping the
  // hand-off to a worker: true when it may, and until endInline() nothing is passed on.
  bool beginInline() {
    std::lock_guard lk(mu_);
    if (inline_ || passing_ || !order_.empty()) return false;
    inline_ = true;
    return true;
  }
  // Ends the inline work; passes on what finished meanwhile, as done() does.
  template <class F>
  void endInline(F&& pass) {
    std::unique_lock lk(mu_);
    inline_ = false;
    drain(lk, pass);
  }
  void close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    work_.notify_all();
  }

 private:
  struct Slot {
    T item;
    bool done;
  };
  // Passes on the finished items at the front unless someone else does or inline work is going on. A thread
  // that passes items on looks at the front again before it stops, so none is left behind.
  template <class F>
  void drain(std::unique_lock<std::mutex>& lk, F& pass) {
    if (passing_ || inline_) return;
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
  std::mutex mu_;
  std::condition_variable work_;
  std::deque<Slot> order_;  // every item in flight, in submission order
  std::deque<T> pending_;   // those no worker has taken yet
  bool inline_ = false, passing_ = false;
  bool closed_ = false;
};

}  // namespace tormel::wireguard
