/*
 * Creates pipes and sockets whose descriptors are close-on-exec, and closes them through their
 * owner. The creating functions hold spawnLock() shared from the system call until the flags are
 * set, so they can overlap each other but not a spawn that holds it exclusively. Raw descriptors
 * go straight into an Fd, so an early return on a failed flag closes them. WakePipe builds on
 * makePipe() and makes both ends non-blocking.
 */
#include "base/fd.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>

#include "base/files.h"

namespace tormel {

Fd& Fd::operator=(Fd&& o) noexcept {
  // Without this check, moving an Fd onto itself would close its descriptor.
  if (this != &o) {
    reset();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::shared_mutex& spawnLock() {
  static std::shared_mutex mu;
  return mu;
}

namespace {

bool setFlag(int fd, int getCmd, int setCmd, int flag, bool on) {
  int flags = ::fcntl(fd, getCmd);
  if (flags < 0) return false;
  int want = on ? flags | flag : flags & ~flag;
  // Other flags keep their values, and the second call is skipped when the bit is already as
  // wanted.
  return want == flags || ::fcntl(fd, setCmd, want) == 0;
}

bool closeOnExec(int fd) { return setFlag(fd, F_GETFD, F_SETFD, FD_CLOEXEC, true); }

// Where send() has no MSG_NOSIGNAL, the socket itself is told never to raise SIGPIPE.
bool noSigpipe([[maybe_unused]] int fd) {
#ifdef SO_NOSIGPIPE
  int one = 1;
  return ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one) == 0;
#else
  return true;
#endif
}

}  // namespace

Result<std::pair<Fd, Fd>> makePipe() {
  std::shared_lock lk(spawnLock());
  int p[2];
  if (::pipe(p) != 0) return fail(sysError("pipe", "", errno));
  Fd r(p[0]), w(p[1]);
  // errno is read into the error before r and w are closed on return, which could change it.
  if (!closeOnExec(r.get()) || !closeOnExec(w.get())) return fail(sysError("fcntl", "", errno));
  return std::pair{std::move(r), std::move(w)};
}

Result<std::pair<Fd, Fd>> makeSocketPair() {
  std::shared_lock lk(spawnLock());
  int sp[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sp) != 0) return fail(sysError("socketpair", "", errno));
  Fd a(sp[0]), b(sp[1]);
  for (int fd : {a.get(), b.get()})
    if (!closeOnExec(fd) || !noSigpipe(fd)) return fail(sysError("socketpair", "", errno));
  return std::pair{std::move(a), std::move(b)};
}

Result<Fd> makeSocket(int family, int type, int protocol) {
  std::shared_lock lk(spawnLock());
  Fd s(::socket(family, type, protocol));
  if (!s) return fail(sysError("socket", "", errno));
  if (!closeOnExec(s.get()) || !noSigpipe(s.get()) || !setFlag(s.get(), F_GETFL, F_SETFL, O_NONBLOCK, true))
    return fail(sysError("socket", "", errno));
  return s;
}

size_t raiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
#ifdef OPEN_MAX
    // If the hard limit itself is refused, the smaller of it and OPEN_MAX is tried: an unlimited
    // hard limit with an OPEN_MAX of 10240 gives 10240.
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) raised.rlim_cur = std::min<rlim_t>(lim.rlim_max, OPEN_MAX);
#endif
    // lim changes only on success, so the value returned is the limit in force even when raising
    // it failed.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur == RLIM_INFINITY ? SIZE_MAX : static_cast<size_t>(lim.rlim_cur);
}

Status setNonBlocking(int fd, bool on) {
  if (!setFlag(fd, F_GETFL, F_SETFL, O_NONBLOCK, on)) return fail(sysError("fcntl", "", errno));
  return ok();
}

ssize_t sendNoSignal(int fd, const void* data, size_t size) {
#ifdef MSG_NOSIGNAL
  return ::send(fd, data, size, MSG_NOSIGNAL);
#else
  return ::send(fd, data, size, 0);  // the socket carries SO_NOSIGPIPE
#endif
}

Result<std::shared_ptr<WakePipe>> WakePipe::create() {
  auto p = makePipe();
  if (!p) return fail(p.error());
  // The write end must not block, or notify() would hang on a full pipe; the read end must not, or
  // clear() would hang once the pipe is empty.
  for (int fd : {p->first.get(), p->second.get()})
    if (auto st = setNonBlocking(fd, true); !st) return fail(st.error());
  return std::shared_ptr<WakePipe>(new WakePipe(std::move(p->first), std::move(p->second)));
}

void WakePipe::notify() const {
  char one = 1;
  // A full pipe is readable already.
  while (::write(write_.get(), &one, 1) < 0 && errno == EINTR) {
  }
}

void WakePipe::clear() const {
  char buf[64];
  for (;;) {
    ssize_t n = ::read(read_.get(), buf, sizeof buf);
    // With 200 bytes pending, the reads take 64, 64, 64 and 8; the fifth fails with EAGAIN and
    // ends the loop.
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

}  // namespace tormel
