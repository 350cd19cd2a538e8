#include "net/loops.h"

#include <algorithm>
#include <boost/asio.hpp>
#include <thread>

#include "base/tasks.h"

namespace tormel::net {

namespace asio = boost::asio;

namespace {

constexpr unsigned MaxLoops = 8;

thread_local const Loops* ownGroup = nullptr;      // the group of the loop this thread runs, if any
thread_local asio::io_context* ownLoop = nullptr;  // and that loop

}  // namespace

// The context's shutdown is opened up so that the group can shut every loop down before it destroys
// any: a queued handler dropped then may hold a socket of another loop of the group.
struct Loops::Loop : asio::io_context {
  Loop() : asio::io_context(1) {}
  using asio::io_context::shutdown;
  std::thread thread;
};

Loops::Loops(unsigned count)
    : count_(count ? count : std::clamp(std::thread::hardware_concurrency(), 2u, MaxLoops)) {}

void Loops::start() {
  for (unsigned i = 0; i < count_; ++i) {
    auto loop = std::make_unique<Loop>();
    // Its descriptors (epoll, eventfd, timerfd) are made with the group rather than with its first socket,
    // which may come while the process is out of descriptors.
    asio::steady_timer warm(*loop);
    loop->thread = namedThread("net-io", [this, l = loop.get()] {
      ownGroup = this;
      ownLoop = l;
      auto work = asio::make_work_guard(*l);
      l->run();
    });
    loops_.push_back(std::move(loop));
  }
}

Loops::~Loops() {
  if (ownGroup != this) {
    end(loops_);
    return;
  }
  for (auto& l : loops_) l->stop();
  std::thread([loops = std::move(loops_)]() mutable { end(loops); }).detach();
}

void Loops::end(Group& loops) {
  for (auto& l : loops) l->stop();
  for (auto& l : loops) l->thread.join();
  for (auto& l : loops) l->shutdown();
}

asio::io_context& Loops::here() {
  auto* own = callerLoop();
  return own ? *own : next();
}

asio::io_context& Loops::next() {
  std::call_once(started_, [this] { start(); });
  return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % count_];
}

asio::io_context* Loops::callerLoop() const { return ownGroup == this ? ownLoop : nullptr; }

bool Loops::onLoop() { return ownLoop != nullptr; }

}  // namespace tormel::net
