#pragma once
// A cancellable context in the manner of Go's: it ends when cancelled, when its deadline passes or
// when its parent ends, and every wait on it wakes at once.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace tormel {

using SteadyClock = std::chrono::steady_clock;

extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

namespace detail {
struct ContextState;
}

// Unregisters a done-callback when destroyed (or when reset() is called).
class Registration {
 public:
  Registration() = default;
  Registration(std::weak_ptr<detail::ContextState> s, uint64_t id) : state_(std::move(s)), id_(id) {}
  Registration(Registration&& o) noexcept : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}
  Registration& operator=(Registration&& o) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { reset(); }
  void reset();

 private:
  std::weak_ptr<detail::ContextState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  Context() = default;  // the background context
  // The root context: never ends.
  static Context background();

  bool done() const;
  // ErrCanceled or ErrDeadlineExceeded once ended; no error before.
  Error err() const;
  std::optional<SteadyClock::time_point> deadline() const;

  void wait() const;
  // Both return true when the context ended before the time was up.
  bool waitFor(SteadyClock::duration d) const;
  bool waitUntil(SteadyClock::time_point t) const;

  // Calls fn once when the context ends, on the thread that ends it (at once, here, if it already has).
  // fn must not block. The callback is dropped when the registration is destroyed.
  [[nodiscard]] Registration onDone(std::function<void()> fn) const;

 private:
  friend class Canceler;
  friend std::pair<Context, class Canceler> withCancel(const Context&);
  friend std::pair<Context, class Canceler> withDeadline(const Context&, SteadyClock::time_point);
  explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> state_;
};

// Ends its context with ErrCanceled; calling it again does nothing. Copies share the context.
class Canceler {
 public:
  Canceler() = default;
  void operator()() const;

 private:
  friend std::pair<Context, Canceler> withCancel(const Context&);
  friend std::pair<Context, Canceler> withDeadline(const Context&, SteadyClock::time_point);
  explicit Canceler(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> state_;
};

std::pair<Context, Canceler> withCancel(const Context& parent);
std::pair<Context, Canceler> withDeadline(const Context& parent, SteadyClock::time_point deadline);
std::pair<Context, Canceler> withTimeout(const Context& parent, SteadyClock::duration timeout);

// Sleeps for d unless ctx ends first; true when the full time passed.
inline bool sleepFor(const Context& ctx, SteadyClock::duration d) { return !ctx.waitFor(d); }

}  // namespace tormel
