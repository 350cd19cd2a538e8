/*
 * Builds contexts as shared states linked from parent to child. withDeadline creates a state,
 * registers a callback on the parent that passes its reason down, and hands a real deadline to one
 * timer thread. Cancel, parent and timer all finish through ContextState::end, which stores the
 * reason, wakes the waiters and runs the callbacks. The reason is set once, under the state's
 * mutex, and a null state stands for the background context.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tormel {

const Error ErrCanceled = Error::sentinel("context canceled");
const Error ErrDeadlineExceeded = Error::sentinel("context deadline exceeded");

namespace detail {

struct ContextState : std::enable_shared_from_this<ContextState> {
  mutable std::mutex mu;
  std::condition_variable cv;
  Error err;
  std::optional<SteadyClock::time_point> deadline;
  // Starts at 1 because 0 marks an empty Registration.
  uint64_t nextId = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  Registration parentReg;  // our callback on the parent; dropped with us

  void end(const Error& why) {
    std::map<uint64_t, std::function<void()>> fire;
    {
      std::lock_guard lk(mu);
      // The first reason wins, and a second end must not run the callbacks again.
      if (err) return;
      err = why;
      // Taken out under the lock but run after it is released: a child's callback locks this same
      // mutex to read err and would deadlock.
      fire.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : fire) fn();
  }
};

namespace {

// One thread ends every context whose deadline has passed.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static DeadlineTimer* t = new DeadlineTimer();  // lives until exit; its thread is detached
    return *t;
  }
  void add(SteadyClock::time_point when, std::weak_ptr<ContextState> s) {
    {
      std::lock_guard lk(mu_);
      // A weak pointer, so a queued deadline does not keep an abandoned context alive.
      queue_.emplace(when, std::move(s));
    }
    // The new deadline may be earlier than the one the loop is sleeping for.
    cv_.notify_one();
  }

 private:
  DeadlineTimer() { std::thread([this] { loop(); }).detach(); }
  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = queue_.begin();
      if (SteadyClock::now() < it->first) {
        // Waking proves nothing by itself, since add() may have put an earlier entry in front; the
        // loop looks at the queue again.
        cv_.wait_until(lk, it->first);
        continue;
      }
      auto s = it->second.lock();
      queue_.erase(it);
      if (s) {
        // Callbacks run inside end(), and one that creates a context with a deadline needs mu_ in
        // add().
        lk.unlock();
        s->end(ErrDeadlineExceeded);
        lk.lock();
      }
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<SteadyClock::time_point, std::weak_ptr<ContextState>> queue_;
};

}  // namespace
}  // namespace detail

using detail::ContextState;

Registration& Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void Registration::reset() {
  // The context may be gone already, and its callbacks with it.
  if (auto s = state_.lock(); s && id_) {
    std::lock_guard lk(s->mu);
    s->callbacks.erase(id_);
  }
  state_.reset();
  id_ = 0;
}

Context Context::background() { return Context(nullptr); }

bool Context::done() const {
  if (!state_) return false;
  std::lock_guard lk(state_->mu);
  return static_cast<bool>(state_->err);
}

Error Context::err() const {
  if (!state_) return {};
  std::lock_guard lk(state_->mu);
  return state_->err;
}

std::optional<SteadyClock::time_point> Context::deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;  // set before the context is shared, never changed
}

void Context::wait() const {
  if (!state_) {
    // The background context never ends.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lk(state_->mu);
  state_->cv.wait(lk, [&] { return static_cast<bool>(state_->err); });
}

bool Context::waitFor(SteadyClock::duration d) const { return waitUntil(SteadyClock::now() + d); }

bool Context::waitUntil(SteadyClock::time_point t) const {
  if (!state_) {
    std::this_thread::sleep_until(t);
    return false;
  }
  std::unique_lock lk(state_->mu);
  // Returns the predicate's final value, so an end that coincides with t still counts as ended.
  return state_->cv.wait_until(lk, t, [&] { return static_cast<bool>(state_->err); });
}

Registration Context::onDone(std::function<void()> fn) const {
  if (!state_) return {};
  std::unique_lock lk(state_->mu);
  // Checked under the lock that end() takes, so fn is either stored before the callbacks are
  // collected or run here, and never lost.
  if (state_->err) {
    // fn may query this context, which takes the same lock.
    lk.unlock();
    fn();
    return {};
  }
  uint64_t id = state_->nextId++;
  state_->callbacks.emplace(id, std::move(fn));
  return Registration(state_, id);
}

void Canceler::operator()() const {
  if (state_) state_->end(ErrCanceled);
}

std::pair<Context, Canceler> withDeadline(const Context& parent, SteadyClock::time_point deadline) {
  auto s = std::make_shared<ContextState>();
  // With 10 s left on the parent, a child asking for 1 h gets the parent's deadline.
  if (auto pd = parent.deadline(); pd && *pd < deadline) deadline = *pd;
  s->deadline = deadline;
  std::weak_ptr<ContextState> weak = s;
  std::weak_ptr<ContextState> parentWeak = parent.state_;
  // Holds weak pointers only, so the parent's callback list does not keep the child alive.
  auto reg = parent.onDone([weak, parentWeak] {
    auto c = weak.lock();
    auto p = parentWeak.lock();
    if (!c || !p) return;
    Error why;
    {
      std::lock_guard lk(p->mu);
      why = p->err;
    }
    c->end(why);
  });
  {
    std::lock_guard lk(s->mu);
    // If the parent had already ended, the callback ran inside onDone: s is then ended and reg is
    // empty.
    s->parentReg = std::move(reg);
  }
  // max() is how withCancel asks for no deadline of its own.
  if (deadline != SteadyClock::time_point::max()) {
    if (SteadyClock::now() >= deadline)
      s->end(ErrDeadlineExceeded);
    else
      detail::DeadlineTimer::instance().add(deadline, weak);
  }
  return {Context(s), Canceler(s)};
}

std::pair<Context, Canceler> withCancel(const Context& parent) {
  auto [ctx, cancel] = withDeadline(parent, SteadyClock::time_point::max());
  if (auto pd = parent.deadline()) {
    ctx.state_->deadline = pd;  // inherited for callers that ask; the parent ends us on time anyway
  } else {
    // Removes the max() placeholder, so deadline() reports none.
    ctx.state_->deadline.reset();
  }
  return {ctx, cancel};
}

std::pair<Context, Canceler> withTimeout(const Context& parent, SteadyClock::duration timeout) {
  return withDeadline(parent, SteadyClock::now() + timeout);
}

}  // namespace tormel
