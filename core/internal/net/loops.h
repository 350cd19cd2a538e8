#pragma once
// A group of event loops for kernel sockets: single-threaded Asio loops, each on a thread of its own.
// Whoever makes a group keeps it until nothing on its loops is left (sockets, timers, connections):
// the component set makes one for the local proxy and the simulated proxy tunnel's host connections,
// and holds it for as long as the engine runs. Asio stays behind this header.
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace tormel::net {

class Loops {
 public:
  // count loops, or as many as the machine has cores (2 to 8) for 0; they start with the first use.
  explicit Loops(unsigned count = 0);
  // Stops the loops, joins their threads and drops what was still queued on them. On a thread of the
  // group, which cannot join itself, another thread does so once this one has returned.
  ~Loops();
  Loops(const Loops&) = delete;
  Loops& operator=(const Loops&) = delete;

  // The loop of the calling thread when it runs one of the group (a connection opened from a loop
  // stays on it, so a relay between a client and a host connection needs no hand-over between
  // threads), else the next in turn.
  boost::asio::io_context& here();
  // The next loop in turn, to spread new work (each accepted client) over the group.
  boost::asio::io_context& next();
  // The loop of the calling thread when it runs one of the group, else none.
  boost::asio::io_context* callerLoop() const;
  size_t size() const { return count_; }

  // Whether the calling thread runs a loop, of any group: such a thread must never wait for work
  // that a loop has to do.
  static bool onLoop();

 private:
  struct Loop;
  using Group = std::vector<std::unique_ptr<Loop>>;
  void start();
  static void end(Group& loops);

  const unsigned count_;
  std::once_flag started_;
  Group loops_;
  std::atomic<size_t> next_{0};
};

}  // namespace tormel::net
