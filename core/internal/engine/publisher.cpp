/*
 * Keeps the state and its subscriber queues behind one mutex and turns changes into numbered
 * events. A change runs the caller's function, then the statics, then encodes the result and
 * pushes it to the queues, all under the lock. Neither function may call back into the publisher,
 * since the mutex is not recursive.
 */
#include "engine/publisher.h"

#include <algorithm>

namespace tormel::engine {

Publisher::Publisher(State initial, std::function<void(State&)> statics)
    : hub_(std::make_shared<Hub>()), statics_(std::move(statics)) {
  hub_->st = std::move(initial);
  if (statics_) statics_(hub_->st);
}

State Publisher::snapshot() const {
  std::lock_guard lk(hub_->mu);
  return hub_->st;
}

void Publisher::changeLocked(const std::function<void(State&)>& fn) {
  fn(hub_->st);
  if (statics_) statics_(hub_->st);
  offerLocked(makeEvent("state", hub_->st));
}

void Publisher::offerLocked(Event ev) {
  // Leaving before the increment keeps the numbering unbroken, so a gap seen by a subscriber means
  // an evicted event.
  if (!ev.data) return;  // not encodable: nobody gets it
  ev.seq = ++hub_->seq;
  for (auto& q : hub_->subs) q->pushEvicting(ev, [](const Event& old) { return old.name == "state"; });
}

void Publisher::update(const std::function<void(State&)>& fn) {
  std::lock_guard lk(hub_->mu);
  changeLocked(fn);
}

bool Publisher::updateWhile(const Context& live, const std::function<void(State&)>& fn) {
  std::lock_guard lk(hub_->mu);
  if (live.done()) return false;
  changeLocked(fn);
  return true;
}

void Publisher::quietly(const std::function<void(State&)>& fn) {
  std::lock_guard lk(hub_->mu);
  fn(hub_->st);
}

void Publisher::publish(Event ev) {
  std::lock_guard lk(hub_->mu);
  offerLocked(std::move(ev));
}

std::pair<Subscription, std::function<void()>> Publisher::subscribe() {
  auto q = std::make_shared<BoundedQueue<Event>>(kSubscriberQueue);
  {
    std::lock_guard lk(hub_->mu);
    Event first = makeEvent("state", hub_->st);
    // The number of the last event this state already includes: the next one pushed is seq + 1.
    first.seq = hub_->seq;
    q->tryPush(std::move(first));
    hub_->subs.push_back(q);
  }
  // Weak references, so a kept unsubscribe function prolongs the life of neither the hub nor the
  // queue.
  std::weak_ptr<Hub> weakHub = hub_;
  std::weak_ptr<BoundedQueue<Event>> weakQ = q;
  auto unsubscribe = [weakHub, weakQ] {
    auto hub = weakHub.lock();
    auto sub = weakQ.lock();
    if (!hub || !sub) return;
    std::lock_guard lk(hub->mu);
    std::erase(hub->subs, sub);
  };
  return {q, unsubscribe};
}

}  // namespace tormel::engine
