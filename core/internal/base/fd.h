#pragma once
// File descriptors in POSIX forms: an owner, close-on-exec pipes and sockets, and a self-pipe for
// wake-ups. pipe2, SOCK_CLOEXEC and eventfd are not everywhere, so descriptors are made close-on-exec
// just after they are created; that happens under spawnLock() held shared, and children are spawned
// under it held exclusively, so no child started in between inherits one.
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <utility>

#include "base/error.h"

namespace tormel {

// Owns one descriptor and closes it.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Held exclusively around spawning a child, shared around making a descriptor close-on-exec.
std::shared_mutex& spawnLock();

// A pipe: its read end, then its write end.
Result<std::pair<Fd, Fd>> makePipe();
// A connected pair of stream sockets on which a write to a peer that has gone fails with EPIPE
// instead of raising SIGPIPE (through sendNoSignal).
Result<std::pair<Fd, Fd>> makeSocketPair();
// A non-blocking socket.
Result<Fd> makeSocket(int family, int type, int protocol);

Status setNonBlocking(int fd, bool on);
// send() on a socket of this file: EPIPE, never SIGPIPE.
ssize_t sendNoSignal(int fd, const void* data, size_t size);

// Lets the process open as many descriptors as its hard limit allows (macOS takes no soft limit above
// OPEN_MAX); the soft limit now in force.
size_t raiseOpenFileLimit();

// A self-pipe: notify() makes fd() readable until clear(). notify never blocks and may be called from
// any thread; a callback that may outlive its caller keeps the pipe alive through a shared pointer.
class WakePipe {
 public:
  static Result<std::shared_ptr<WakePipe>> create();

  int fd() const { return read_.get(); }
  void notify() const;
  // Empties the pipe, so the next notify makes it readable again.
  void clear() const;

 private:
  WakePipe(Fd r, Fd w) : read_(std::move(r)), write_(std::move(w)) {}
  Fd read_, write_;
};

}  // namespace tormel
