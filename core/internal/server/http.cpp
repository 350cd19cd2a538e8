// The HTTP server: its I/O threads, the shared hub of connections, and graceful or final shut-down.
// The listener (listener.cpp) accepts, sessions (session.cpp) serve, the worker pool runs handlers.
#include "server/http.h"

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "base/descriptors.h"
#include "base/log.h"
#include "server/http_detail.h"

namespace tormel::server {

using namespace detail;

namespace {

// I/O threads: one per two cores, at least two and at most eight, however many connections are open.
// More contend for the one handler queue without serving faster.
int ioThreads() {
  // hardware_concurrency() may return 0 when the count is unknown; the clamp then still gives 2
  // threads. With 12 it gives 6, with 32 it gives 8.
  return static_cast<int>(std::clamp(std::thread::hardware_concurrency() / 2, 2u, 8u));
}
constexpr auto kHandlerWait = std::chrono::seconds(5);  // at destruction, how long running handlers may take
constexpr auto kIoDrainWait = std::chrono::seconds(2);  // at destruction, how long the I/O threads may take

}  // namespace

void HttpOptions::fitDescriptors(size_t descriptors) {
  auto budget = DescriptorBudget::of(descriptors);
  streamLimit = budget.streams;
  keptLimit = budget.kept;
}

// ---------------------------------------------------------------- hub

namespace detail {

Hub::Hub(Handler h, Guard g, HttpOptions o)
    : opts(o),
      handler(std::make_shared<const Handler>(std::move(h))),
      guard(std::move(g)),
      places_(o.untrustedLimit),
      streams_(o.streamLimit),
      kept_(o.keptLimit) {
  std::tie(root_, cancel_) = withCancel(Context::background());
}

bool Hub::arrive(const std::shared_ptr<Session>& s) {
  std::shared_ptr<Session> out;
  {
    // The draining check and the insertion share one lock hold with drain() and stop(), so a
    // connection is either refused here or included in the list they return.
    std::lock_guard lk(mu_);
    if (draining_) return false;
    out = outgoing(places_.arrive(s.get(), [this](UntrustedPlaces::Id id) { return unread(id); }));
    sessions_.emplace(s.get(), s);
  }
  pushOut(out);
  return true;
}

// Runs under mu_ as a callback of places_. at() throws for an unknown id, so an id asked about
// here must still be in sessions_; remove() drops it from both under one lock.
bool Hub::unread(UntrustedPlaces::Id id) { return sessions_.at(id)->unread(); }

void Hub::pushOut(const std::shared_ptr<Session>& s) {
  // Posted because a session's state belongs to its strand, while the caller is usually on another
  // one. The captured shared_ptr keeps the session alive until the call runs.
  if (s) asio::post(s->strand(), [s] { s->pushOut(); });
}

std::shared_ptr<Session> Hub::outgoing(const std::optional<UntrustedPlaces::Id>& id) {
  if (!id) return nullptr;
  auto it = sessions_.find(*id);
  return it == sessions_.end() ? nullptr : it->second;
}

bool Hub::waiting(Session* s) {
  std::shared_ptr<Session> out;
  {
    std::lock_guard lk(mu_);
    auto id = places_.waiting(s, [this](UntrustedPlaces::Id id) { return unread(id); });
    // The caller itself was chosen to go: it learns this from the return value and closes on its
    // own, so nothing is posted to it.
    if (id == s) return false;
    out = outgoing(id);
  }
  pushOut(out);
  return true;
}

bool Hub::reading(Session* s) {
  std::lock_guard lk(mu_);
  return places_.reading(s);
}

void Hub::done(Session* s) {
  std::lock_guard lk(mu_);
  places_.done(s);
}

void Hub::trust(Session* s) {
  std::lock_guard lk(mu_);
  places_.leave(s);
}

void Hub::kept(Session* s) {
  std::shared_ptr<Session> out;
  {
    std::lock_guard lk(mu_);
    out = outgoing(kept_.join(s));
  }
  giveWay(out);
}

void Hub::streaming(Session* s) {
  std::shared_ptr<Session> out;
  {
    std::lock_guard lk(mu_);
    // A connection that was kept alive moves from one line to the other, so it never counts
    // against both limits.
    kept_.leave(s);
    out = outgoing(streams_.join(s));
  }
  giveWay(out);
}

void Hub::giveWay(const std::shared_ptr<Session>& s) {
  if (s) asio::post(s->strand(), [s] { s->giveWay(); });
}

void Hub::remove(Session* s) {
  std::shared_ptr<Session> keep;  // released outside the lock
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(s);
    if (it == sessions_.end()) return;
    places_.leave(s);
    streams_.leave(s);
    kept_.leave(s);
    keep = std::move(it->second);
    sessions_.erase(it);
  }
}

// Takes no lock itself, so callers must hold mu_. The returned pointers keep the sessions alive
// after it is released.
std::vector<std::shared_ptr<Session>> Hub::all() {
  std::vector<std::shared_ptr<Session>> out;
  out.reserve(sessions_.size());
  for (auto& [p, s] : sessions_) out.push_back(s);
  return out;
}

std::vector<std::shared_ptr<Session>> Hub::drain() {
  std::lock_guard lk(mu_);
  // Only the first call gets the sessions. A repeated call, or one after stop(), gets an empty
  // list, so no session is told to drain twice.
  if (draining_.exchange(true)) return {};
  return all();
}

std::vector<std::shared_ptr<Session>> Hub::stop() {
  std::vector<std::shared_ptr<Session>> out;
  {
    std::lock_guard lk(mu_);
    draining_ = true;
    out = all();
  }
  // Cancelled after mu_ is released, so a callback set off by the cancellation can enter the hub
  // without deadlocking on this non-recursive mutex.
  cancel_();
  return out;
}

std::vector<std::shared_ptr<Session>> Hub::release() {
  // stop() takes mu_ itself and so must come before the lock below. Its list also keeps the
  // sessions alive through clear(), so their destructors do not run under mu_.
  std::vector<std::shared_ptr<Session>> out = stop();
  std::lock_guard lk(mu_);
  for (auto& s : out) {
    places_.leave(s.get());
    streams_.leave(s.get());
    kept_.leave(s.get());
  }
  sessions_.clear();
  return out;
}

}  // namespace detail

// ---------------------------------------------------------------- server

struct HttpServer::Impl {
  Impl(Handler h, HttpOptions o, Guard g);
  ~Impl();

  Status listen(const std::string& address);
  Status serve();
  void shutdown(std::chrono::milliseconds grace);
  void stopAll();

  // Declared first so that it is destroyed last: everything below may hold its executors.
  asio::io_context ioc{ioThreads()};
  // Keeps ioc.run() from returning while no work is queued; the destructor resets it to let the
  // threads finish.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{asio::make_work_guard(ioc)};
  Hub hub;
  Strand ctl{asio::make_strand(ioc)};  // the grace timer
  Timer grace{ctl};
  std::shared_ptr<Listener> listener;

  std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  bool listening = false;
  bool serving = false;
  bool shut = false;
  Error acceptErr;
  std::optional<Clock::time_point> graceAt;

  std::mutex ioMu;
  std::condition_variable ioCv;
  int ioRunning = 0;
  std::vector<std::thread> io;
};

HttpServer::Impl::Impl(Handler h, HttpOptions o, Guard g) : hub(std::move(h), std::move(g), o) {
  listener = std::make_shared<Listener>(ioc, hub, [this](Error err) {
    {
      std::lock_guard lk(mu);
      acceptErr = std::move(err);
    }
    cv.notify_all();
  });
  for (int i = 0, n = ioThreads(); i < n; ++i) {
    {
      // Counted before the thread exists, so the destructor's wait cannot see zero while a thread
      // has yet to start.
      std::lock_guard lk(ioMu);
      ++ioRunning;
    }
    io.emplace_back([this] {
      for (;;) {
        // An exception from a completion handler leaves run(). It is logged and run() entered
        // again, so one failing handler does not cost the pool a thread; a normal return ends the
        // loop.
        try {
          ioc.run();
          break;
        } catch (const std::exception& e) {
          logLine(std::string("http: I/O thread: ") + e.what());
        }
      }
      std::lock_guard lk(ioMu);
      --ioRunning;
      ioCv.notify_all();
    });
  }
}

// The order matters: serve() is woken and closing is posted while the I/O threads still run, then
// the workers are stopped, the gate is shut, and only then may the I/O threads run out of work and
// be joined. The hub forgets its sessions last, while ioc still exists.
HttpServer::Impl::~Impl() {
  {
    std::lock_guard lk(mu);
    shut = true;
  }
  cv.notify_all();
  stopAll();
  // Running handlers saw their context end; give them a bounded time to answer.
  hub.pool->stop(std::chrono::duration_cast<std::chrono::milliseconds>(kHandlerWait));
  {
    // Taking the gate's mutex waits out a post in progress; outside threads, which post only
    // through the gate, then find it closed.
    std::lock_guard lk(hub.gate->mu);
    hub.gate->open = false;
  }
  work.reset();
  {
    std::unique_lock lk(ioMu);
    // If handlers are still pending after the wait, stop() makes run() return without them, so the
    // joins below do not wait for outstanding work.
    if (!ioCv.wait_for(lk, kIoDrainWait, [&] { return ioRunning == 0; })) ioc.stop();
  }
  for (auto& t : io) t.join();
  // Sessions go while the I/O objects they hold can still be destroyed.
  hub.release();
}

Status HttpServer::Impl::listen(const std::string& address) {
  std::lock_guard lk(mu);
  if (shut) return fail("http: Server closed");
  if (listening) return fail("http: already listening");
  if (auto st = listener->listen(address); !st) return st;
  listening = true;
  return {};
}

Status HttpServer::Impl::serve() {
  std::unique_lock lk(mu);
  if (shut) return {};
  if (!listening) return fail("http: server not listening");
  if (serving) return fail("http: already serving");
  serving = true;
  listener->run();
  // The wait releases mu, which lets shutdown() and the listener's failure callback set their
  // fields and wake it. When both happened, the shut-down wins and serve() returns ok.
  cv.wait(lk, [&] { return shut || acceptErr; });
  if (shut) return {};
  return fail(acceptErr);
}

void HttpServer::Impl::shutdown(std::chrono::milliseconds g) {
  auto at = Clock::now() + g;
  {
    std::lock_guard lk(mu);
    // Repeated calls can only bring the end forward: 10 s asked at time 0 and 2 s asked at time 1
    // end at 3; asking for 30 s at time 2 still leaves 3.
    if (graceAt && *graceAt <= at) at = *graceAt;
    graceAt = at;
    shut = true;
  }
  cv.notify_all();
  listener->stop();
  asio::post(ctl, [this, at] {
    // Setting a new expiry cancels the earlier wait, whose handler then gets an error and does
    // nothing, so only the latest wait can reach stopAll().
    grace.expires_at(at);
    grace.async_wait([this](error_code ec) {
      if (!ec) stopAll();
    });
  });
  for (auto& s : hub.drain()) asio::post(s->strand(), [s] { s->drain(); });
}

// Stopped for good: every request's context ends and every connection closes.
void HttpServer::Impl::stopAll() {
  listener->stop();
  // The timer is touched only on its strand, since stopAll() can run on the destroying thread as
  // well as from the timer's own handler.
  asio::post(ctl, [this] { grace.cancel(); });
  for (auto& s : hub.stop()) asio::post(s->strand(), [s] { s->close(); });
}

HttpServer::HttpServer(Handler handler, HttpOptions opts, Guard guard)
    : impl_(std::make_unique<Impl>(std::move(handler), opts, std::move(guard))) {}

HttpServer::~HttpServer() = default;

Status HttpServer::listen(const std::string& address) { return impl_->listen(address); }

uint16_t HttpServer::port() const { return impl_->listener->port(); }

Status HttpServer::serve() { return impl_->serve(); }

void HttpServer::shutdown(std::chrono::milliseconds grace) { impl_->shutdown(grace); }

}  // namespace tormel::server
