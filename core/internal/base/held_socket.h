#pragma once
// For tests of who holds a local TCP connection: socket addresses from text and back, loopback listeners,
// and (run as root) the client end of a connection made and held by a child process of another user,
// as a client that user runs would hold it. Whoever asks which process or user holds that socket is
// told the child and its user; the test process itself never holds it. No account is needed: any ids
// will do.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "base/tcp_owner.h"

namespace tormel {

struct Sockaddr {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr); }
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&addr); }
};

// An address of the family from its text; of length 0 (refused by bind and connect) when text is none.
inline Sockaddr ip(int family, const char* text, uint16_t port) {
  Sockaddr a;
  a.addr.ss_family = static_cast<sa_family_t>(family);
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&a.addr);
    in->sin_port = htons(port);
    a.len = ::inet_pton(AF_INET, text, &in->sin_addr) == 1 ? sizeof *in : 0;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.addr);
    in6->sin6_port = htons(port);
    a.len = ::inet_pton(AF_INET6, text, &in6->sin6_addr) == 1 ? sizeof *in6 : 0;
  }
  return a;
}

inline TcpEndpoint endpointOf(const sockaddr_storage& a) {
  char text[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&a);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    return {text, ntohs(in->sin_port)};
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a);
  ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
  return {text, ntohs(in6->sin6_port)};
}

// The connections a loopback server sees: IPv4, IPv6, and an IPv4 client of a dual-stack listener,
// which the server sees in its IPv4-mapped form.
struct LoopbackKind {
  const char* name;
  int listenFamily;
  const char* listenAt;
  int clientFamily;
  const char* connectTo;
};
inline constexpr LoopbackKind kLoopbackKinds[] = {
    {"IPv4", AF_INET, "127.0.0.1", AF_INET, "127.0.0.1"},
    {"IPv6", AF_INET6, "::1", AF_INET6, "::1"},
    {"IPv4 on a dual-stack listener", AF_INET6, "::ffff:127.0.0.1", AF_INET, "127.0.0.1"},
};

// A stream socket that the programs this process runs do not inherit.
inline Fd streamSocket(int family) {
  Fd s(::socket(family, SOCK_STREAM, 0));
  if (s) ::fcntl(s.get(), F_SETFD, FD_CLOEXEC);
  return s;
}

// A listener at the kind's address, on a port the system chose; `to` is where its clients connect.
struct LoopbackListener {
  Fd fd;
  Sockaddr to;

  explicit LoopbackListener(const LoopbackKind& kind) : fd(streamSocket(kind.listenFamily)) {
    Sockaddr at = ip(kind.listenFamily, kind.listenAt, 0);
    if (!fd || ::bind(fd.get(), at.get(), at.len) != 0 || ::listen(fd.get(), 16) != 0 ||
        ::getsockname(fd.get(), at.get(), &at.len) != 0) {
      fd.reset();
      return;
    }
    to = ip(kind.clientFamily, kind.connectTo, endpointOf(at.addr).port);
  }
  explicit operator bool() const { return static_cast<bool>(fd); }
};

class HeldSocket {
 public:
  // A child of uid and gid connects a new socket of to's family to `to` and holds it until stopped.
  HeldSocket(uid_t uid, gid_t gid, const sockaddr* to, socklen_t toLen) {
    int report[2];
    if (::pipe(report) != 0) return;
    Fd in(report[0]), out(report[1]);
    [[maybe_unused]] const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return;
    if (pid == 0) {
      // System calls only from here: the parent may have had other threads.
      if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(1);
#ifdef __linux__
      // Not left behind by a test that dies (set once the ids changed, which clears it).
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(1);
#endif
      int s = ::socket(to->sa_family, SOCK_STREAM, 0);
      if (s < 0 || ::connect(s, to, toLen) != 0 || ::write(out.get(), "c", 1) != 1) ::_exit(1);
      for (;;) ::pause();
    }
    pid_ = pid;
    out.reset();
    char connected;
    ssize_t got;
    do got = ::read(in.get(), &connected, 1);  // the end of the pipe when the child failed
    while (got < 0 && errno == EINTR);
    if (got != 1) stop();
  }
  HeldSocket(const HeldSocket&) = delete;
  HeldSocket& operator=(const HeldSocket&) = delete;
  ~HeldSocket() { stop(); }

  // Ends the child, which closes the socket.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = 0;
  }

  explicit operator bool() const { return pid_ > 0; }

 private:
  pid_t pid_ = 0;
};

}  // namespace tormel
