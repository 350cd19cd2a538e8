#pragma once
// The public state and its events. Every change and every event is handed to the subscribers inside
// the one critical section that made it, so each subscriber sees them in the order they happened.
// Publishing never blocks: a full queue gives up an older event (a superseded state first) so the
// newest state always gets through.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/queue.h"
#include "engine/state.h"

namespace tormel::engine {

using Subscription = std::shared_ptr<BoundedQueue<Event>>;
inline constexpr size_t kSubscriberQueue = 128;

class Publisher {
 public:
  // statics recomputes the fields the state mirrors from the components (kill switch, preferences);
  // it runs inside the critical section, so it must answer from memory, never wait.
  Publisher(State initial, std::function<void(State&)> statics);

  State snapshot() const;
  // Reads under the lock, without copying the whole state.
  template <class F>
  auto read(F&& f) const {
    std::lock_guard lk(hub_->mu);
    return f(static_cast<const State&>(hub_->st));
  }

  // The one way to change the state: fn, then the statics, then "state" to every subscriber.
  void update(const std::function<void(State&)>& fn);
  // As update, unless `live` has ended: a stopped flow changes nothing any more. False when dropped.
  bool updateWhile(const Context& live, const std::function<void(State&)>& fn);
  // A change that publishes nothing by itself; the next update carries it.
  void quietly(const std::function<void(State&)>& fn);

  void publish(Event ev);
  template <class T>
  void emit(std::string name, const T& data) {
    publish(makeEvent(std::move(name), data));
  }

  // A new queue whose first event is the state, and the function that removes it (safe to call
  // again, and after the publisher is gone).
  std::pair<Subscription, std::function<void()>> subscribe();

  // The number of the last event published: whatever comes later has a greater one.
  uint64_t published() const {
    std::lock_guard lk(hub_->mu);
    return hub_->seq;
  }

 private:
  struct Hub {
    mutable std::mutex mu;
    State st;
    std::vector<Subscription> subs;
    uint64_t seq = 0;  // the last event's number
  };
  void changeLocked(const std::function<void(State&)>& fn);  // hub_->mu held
  void offerLocked(Event ev);                                  // hub_->mu held

  std::shared_ptr<Hub> hub_;
  const std::function<void(State&)> statics_;
};

}  // namespace tormel::engine
