/*
 * Sends and receives UDP datagrams in batches over an IPv4 socket and, where the system offers it,
 * an IPv6 socket on the same port. Calls that use the sockets hold ops_ shared, while open and
 * close take it exclusively, so a descriptor is not closed under a running call. A blocked receive
 * keeps its shared hold, so close first raises closed_ and signals an eventfd that receive polls
 * beside its socket. A closed bind can be opened again.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "wireguard/bind.h"
#include "wireguard/udp_batch_linux.h"

namespace tormel::wireguard {
namespace {

// Reads errno, so call it before any cleanup that could overwrite the value.
Error sysError(std::string what) { return Error(what + ": " + std::strerror(errno)); }

constexpr int SocketBuffer = 8 << 20;

// Failure is ignored: the socket still works with the buffers it has.
void growBuffers(int fd) {
  // As root the forced variants pass the system's ceiling; otherwise take what is allowed.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &SocketBuffer, sizeof SocketBuffer) < 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &SocketBuffer, sizeof SocketBuffer);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &SocketBuffer, sizeof SocketBuffer) < 0)
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &SocketBuffer, sizeof SocketBuffer);
}

class UdpBind final : public Bind {
 public:
  // Nonblocking, so that the draining loop in open ends once the counter is empty.
  UdpBind() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~UdpBind() override {
    close();
    if (wake_ >= 0) ::close(wake_);
  }

  Result<uint16_t> open(uint16_t port) override {
    // Must come before the lock below, since close takes ops_ itself and would deadlock.
    close();
    std::unique_lock lk(ops_);
    uint64_t drained;
    // A signal left from close would keep poll returning at once and turn receive into a busy
    // loop.
    while (::read(wake_, &drained, sizeof drained) > 0) {
    }
    for (int attempt = 0; attempt < 16; ++attempt) {
      int v4 = openSocket(AF_INET, port);
      if (v4 < 0) return fail(sysError("binding UDP port " + std::to_string(port)));
      sockaddr_in a{};
      socklen_t len = sizeof a;
      ::getsockname(v4, reinterpret_cast<sockaddr*>(&a), &len);
      // With port 0 the system has just picked a number; the IPv6 socket must bind to that same
      // one.
      uint16_t chosen = ntohs(a.sin_port);
      int v6 = openSocket(AF_INET6, chosen);
      if (v6 < 0 && errno == EADDRINUSE && port == 0) {
        ::close(v4);
        continue;  // the v6 side of this port is taken: let the system choose again
      }
      // A system without IPv6 is no error: the bind then runs on the IPv4 socket alone.
      if (v6 < 0 && errno != EAFNOSUPPORT && errno != EADDRNOTAVAIL) {
        auto e = sysError("binding UDP port " + std::to_string(chosen) + " (IPv6)");
        ::close(v4);
        return fail(e);
      }
      // IPv4 goes first; send relies on this order to pick a socket.
      fds_.clear();
      fds_.push_back(v4);
      if (v6 >= 0) fds_.push_back(v6);
      plans_.clear();
      for (size_t i = 0; i < fds_.size(); ++i) plans_.push_back(std::make_unique<ReceivePlan>());
      closed_ = false;
      return chosen;
    }
    return fail("no UDP port free for IPv4 and IPv6");
  }

  size_t receivers() const override { return fds_.size(); }

  // Each receiver needs a single calling thread, because the shared lock does not keep two callers
  // off the same plan.
  Result<size_t> receive(size_t receiver, std::span<Datagram> msgs) override {
    std::shared_lock lk(ops_);
    if (closed_ || receiver >= fds_.size()) return fail("socket closed");
    int fd = fds_[receiver];
    ReceivePlan& plan = *plans_[receiver];
    if (size_t n = plan.takeLeftovers(msgs)) return n;
    size_t k = plan.prepare(msgs);
    for (;;) {
      if (closed_) return fail("socket closed");
      // Does not block here, so that waiting happens in poll, where close can interrupt it.
      int r = ::recvmmsg(fd, plan.headers(), static_cast<unsigned>(k), MSG_DONTWAIT, nullptr);
      if (r > 0) {
        // All received may have been dropped: wait for more rather than hand out nothing.
        if (size_t n = plan.finish(msgs, static_cast<size_t>(r))) return n;
        k = plan.prepare(msgs);
        continue;
      }
      if (r < 0 && errno != EAGAIN && errno != EINTR) return fail(sysError("recvmmsg"));
      // The eventfd is not read after waking, so one write from close reaches the receivers of
      // both sockets.
      pollfd pfd[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(pfd, 2, -1) < 0 && errno != EINTR) return fail(sysError("poll"));
    }
  }

  Status send(std::span<const std::span<const uint8_t>> datagrams, const Endpoint& to) override {
    std::shared_lock lk(ops_);
    if (closed_) return fail("socket closed");
    int fd = to.addr.family == 4 ? fds_[0] : fds_.size() > 1 ? fds_[1] : -1;
    if (fd < 0) return fail("no IPv6 socket");
    sockaddr_storage ss{};
    socklen_t sl = sockaddrOf(to, ss);
    size_t done = 0;
    while (done < datagrams.size()) {
      SendPlan plan;
      size_t end = std::min(datagrams.size(), done + SendPlan::MaxDatagrams);
      plan.build(datagrams.subspan(done, end - done), ss, sl, gso_.load(std::memory_order_relaxed));
      int r = ::sendmmsg(fd, plan.hdr, static_cast<unsigned>(plan.msgs), 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        // Retries from the same position with segmentation off. Testing plan.segmented stops an
        // endless retry when the same error comes from a plain send.
        if (plan.segmented && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT)) {
          gso_ = false;  // the system cannot segment on this path: one datagram per message from now on
          continue;
        }
        return fail(sysError("sendmmsg"));
      }
      // The kernel may take fewer messages than offered, and one message can hold several
      // datagrams. With counts 3 and 2 and r = 1, done grows by 3 and the next plan starts at the
      // fourth datagram.
      for (int i = 0; i < r; ++i) done += plan.counts[i];
    }
    return ok();
  }

  // The mark is not stored, so sockets from a later open start without it.
  Status setMark(uint32_t mark) override {
    std::shared_lock lk(ops_);
    for (int fd : fds_)
      if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) < 0) return fail(sysError("SO_MARK"));
    return ok();
  }

  void close() override {
    // Flag, signal, then lock: taking the lock first would wait forever on a receive that sits in
    // poll with its shared hold.
    closed_ = true;
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    std::unique_lock lk(ops_);
    for (int fd : fds_) ::close(fd);
    // Emptied so that a repeated close finds no descriptors to close twice.
    fds_.clear();
  }

 private:
  static int openSocket(int family, uint16_t port) {
    int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    sockaddr_storage ss{};
    socklen_t len;
    // V6ONLY keeps this socket off IPv4, so both families can hold the same port. The zeroed
    // address binds to all interfaces.
    if (family == AF_INET6) {
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      len = sizeof *a;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) < 0) {
      // open decides by errno whether to retry, go on without IPv6 or fail, so it must survive the
      // close.
      int e = errno;
      ::close(fd);
      errno = e;
      return -1;
    }
    growBuffers(fd);
    // Datagrams the kernel can coalesce arrive as one: far fewer to receive. Older systems lack it.
    ::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one);
    return fd;
  }

  int wake_;
  // Once cleared it stays off for the life of the object, even across open. Atomic because senders
  // share ops_.
  std::atomic<bool> gso_{true};
  // Atomic because close sets it before holding ops_, while receives may be reading it.
  std::atomic<bool> closed_{true};
  std::shared_mutex ops_;
  std::vector<int> fds_;
  std::vector<std::unique_ptr<ReceivePlan>> plans_;  // one per socket
};

}  // namespace

std::unique_ptr<Bind> standardBind() { return std::make_unique<UdpBind>(); }

}  // namespace tormel::wireguard
