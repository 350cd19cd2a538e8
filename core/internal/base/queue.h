#pragma once
// A bounded queue that never blocks its producers: a full queue drops the new item (tryPush) or makes
// room for it by dropping an older one (pushEvicting). Consumers either wait on it (threads) or register a notifier (asynchronous readers).
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace tormel {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity = 128) : cap_(capacity) {}

  // False when the queue was full and the item was dropped.
  bool tryPush(T item) {
    std::function<void()> notify;
    {
      std::lock_guard lk(mu_);
      if (items_.size() >= cap_) return false;
      items_.push_back(std::move(item));
      notify = notify_;
    }
    cv_.notify_one();
    if (notify) notify();
    return true;
  }

  // Always takes the item; a full queue first drops its oldest item that `superseded` accepts, else
  // its oldest. True when nothing was dropped.
  template <class Pred>
  bool pushEvicting(T item, Pred superseded) {
    std::function<void()> notify;
    bool kept = true;
    {
      std::lock_guard lk(mu_);
      if (items_.size() >= cap_ && !items_.empty()) {
        auto it = std::find_if(items_.begin(), items_.end(), superseded);
        items_.erase(it == items_.end() ? items_.begin() : it);
        kept = false;
      }
      items_.push_back(std::move(item));
      notify = notify_;
    }
    cv_.notify_one();
    if (notify) notify();
    return kept;
  }

  std::optional<T> tryPop() {
    std::lock_guard lk(mu_);
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

  // Waits for an item until ctx ends (then nullopt).
  std::optional<T> pop(const Context& ctx) {
    auto reg = ctx.onDone([this] {
      { std::lock_guard lk(mu_); }
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !items_.empty() || ctx.done(); });
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

  // Called (outside the queue's lock) after every accepted push.
  void setNotifier(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    notify_ = std::move(fn);
  }

  size_t size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }
  size_t capacity() const { return cap_; }

 private:
  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  std::function<void()> notify_;
};

}  // namespace tormel
