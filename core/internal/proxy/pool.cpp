/*
 * Keeps idle connections in one deque, in the order they were put, inside a state that the timer's
 * handler shares. Adding at the back leaves the next to expire at the front, so one timer set for
 * the front entry serves them all. Connections to be closed are moved out under the mutex and
 * closed after it is released.
 */
#include "proxy/pool.h"

#include <boost/asio.hpp>
#include <deque>
#include <mutex>
#include <vector>

#include "base/context.h"

namespace tormel::proxy::detail {

namespace {

namespace asio = boost::asio;

struct Idle {
  std::string address;
  net::AsyncConnPtr conn;
  SteadyClock::time_point since;
};

}  // namespace

struct Pool::State {
  State(asio::io_context& loop, std::chrono::milliseconds l, size_t n)
      : timer(asio::make_strand(loop)), limit(l), size(n) {}
  std::mutex mu;  // guards everything here; the timer is only ever touched under it
  asio::steady_timer timer;
  std::chrono::milliseconds limit;
  const size_t size;
  std::deque<Idle> idle;  // oldest first
  bool armed = false;
  bool closed = false;
};

Pool::Pool(asio::io_context& loop, std::chrono::milliseconds idle, size_t size)
    : s_(std::make_shared<State>(loop, idle, size)) {}

net::AsyncConnPtr Pool::take(const std::string& address) {
  for (;;) {
    net::AsyncConnPtr c;
    {
      std::lock_guard lk(s_->mu);
      auto& idle = s_->idle;
      for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
        if (it->address != address) continue;
        c = std::move(it->conn);
        // A reverse iterator's base() is one element further on, so the step comes first: for the
        // last of three entries, it.base() is end(), while this erases index 2.
        idle.erase(std::next(it).base());
        break;
      }
    }
    if (!c) return nullptr;
    // What a site sent on it while idle (a stray answer, a late body, its end) answers no request of
    // the next client: such a connection is never reused.
    if (c->quiet()) {
      c->moveToCallerLoop();  // idle, and the caller's alone now
      return c;
    }
    c->close();
  }
}

void Pool::put(std::string address, net::AsyncConnPtr c) {
  net::AsyncConnPtr evicted;
  {
    std::lock_guard lk(s_->mu);
    // Size 0 must be caught here: below, an empty deque would count as full and front() would have
    // no element.
    if (s_->closed || s_->size == 0) {
      evicted = std::move(c);
    } else {
      if (s_->idle.size() == s_->size) {
        evicted = std::move(s_->idle.front().conn);
        s_->idle.pop_front();
      }
      s_->idle.push_back({std::move(address), std::move(c), SteadyClock::now()});
      // A timer already armed is set for an older entry. If that one has been taken or evicted
      // meanwhile, the sweep merely comes early and arms again for the new front.
      if (!s_->armed) arm(s_);
    }
  }
  if (evicted) evicted->close();
}

void Pool::closeIdle() {
  std::deque<Idle> gone;
  {
    std::lock_guard lk(s_->mu);
    s_->closed = true;
    gone.swap(s_->idle);
    s_->timer.cancel();
  }
  for (auto& i : gone) i.conn->close();
}

void Pool::arm(const std::shared_ptr<State>& s) {
  s->armed = true;
  s->timer.expires_at(s->idle.front().since + s->limit);
  // The error code can be ignored, as sweep checks closed and the times itself.
  s->timer.async_wait([s](const boost::system::error_code&) { sweep(s); });
}

void Pool::sweep(const std::shared_ptr<State>& s) {
  std::vector<net::AsyncConnPtr> expired;
  {
    std::lock_guard lk(s->mu);
    s->armed = false;
    if (s->closed) return;
    auto now = SteadyClock::now();
    // With a limit of 30 s and entries put at 0 s and 10 s, the sweep at 30 s takes the first and
    // arms again for 40 s.
    while (!s->idle.empty() && s->idle.front().since + s->limit <= now) {
      expired.push_back(std::move(s->idle.front().conn));
      s->idle.pop_front();
    }
    if (!s->idle.empty()) arm(s);
  }
  for (auto& c : expired) c->close();
}

}  // namespace tormel::proxy::detail
