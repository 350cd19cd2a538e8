/*
 * Opens a TCP connection whose connecting phase the context can break off. dialDirect checks its
 * arguments, resolves the host and hands each address in turn to connectOne, which polls the new
 * socket together with an eventfd that the context's end makes readable. The first socket to
 * connect becomes a TcpConn, which owns it from then on; if none does, the last error is returned
 * with the dialled address in front.
 */
#include "tunnel/dial.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include "tunnel/ip.h"

namespace tormel::tunnel {

namespace {

Error sysError(const std::string& op, int err) { return Error(op + " : " + std::strerror(err)); }

class TcpConn : public Conn {
 public:
  explicit TcpConn(int fd) : fd_(fd) {}
  ~TcpConn() override { ::close(fd_); }

  Result<size_t> read(std::span<std::byte> buf) override {
    for (;;) {
      if (closed_) return fail("lecture : connexion fermée");
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n >= 0) {
        // After a local close recv returns 0, just as when the peer has finished. The second check
        // tells the two apart: 0 is returned only for the peer's end.
        if (closed_) return fail("lecture : connexion fermée");
        return static_cast<size_t>(n);
      }
      if (errno != EINTR) return fail(sysError("lecture", errno));
    }
  }

  Result<size_t> write(std::span<const std::byte> buf) override {
    size_t done = 0;
    // send may take only part of the data, so the loop goes on until all is sent. The result is
    // the full size or an error, never a short count.
    while (done < buf.size()) {
      if (closed_) return fail("écriture : connexion fermée");
      // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE,
      // which by default ends the process.
      ssize_t n = ::send(fd_, buf.data() + done, buf.size() - done, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(sysError("écriture", errno));
      }
      done += static_cast<size_t>(n);
    }
    return done;
  }

  // The descriptor itself stays open until destruction, so a read blocked on it in another thread
  // never sees the number reused; shutdown wakes that read.
  Status close() override {
    if (closed_.exchange(true)) return ok();
    ::shutdown(fd_, SHUT_RDWR);
    return ok();
  }

 private:
  int fd_;
  std::atomic<bool> closed_{false};
};

// An eventfd that the context's end makes readable. Shared with the callback, which may still run
// after the registration is dropped.
struct Wake {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~Wake() {
    if (fd >= 0) ::close(fd);
  }
};

// Connects one socket to one address; the context's end interrupts the wait.
Result<int> connectOne(const Context& ctx, const addrinfo* ai, int wakeFd) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) return fail(sysError("socket", errno));
  auto closeFd = [&] { ::close(fd); };
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      // close may overwrite errno, so it is saved first.
      int e = errno;
      closeFd();
      return fail(sysError("connect", e));
    }
    pollfd p[2] = {{fd, POLLOUT, 0}, {wakeFd, POLLIN, 0}};
    for (;;) {
      int n = ::poll(p, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int e = errno;
        closeFd();
        return fail(sysError("poll", e));
      }
      // Looked at before the socket, so an ended context wins even if the connection came up at
      // the same moment. The eventfd is not read and stays readable.
      if (p[1].revents) {
        closeFd();
        return fail(ctx.err());
      }
      if (p[0].revents) break;
    }
    // The socket becomes writable on failure as well as on success; SO_ERROR tells which.
    int soErr = 0;
    socklen_t len = sizeof soErr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
    if (soErr != 0) {
      closeFd();
      return fail(sysError("connect", soErr));
    }
  }
  // Reads and writes block from here on.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

ConnResult dialDirect(const Context& ctx, const std::string& network, const std::string& address) {
  std::string what = "dial " + network + " " + address;
  int family;
  if (network == "tcp") family = AF_UNSPEC;
  else if (network == "tcp4") family = AF_INET;
  else if (network == "tcp6") family = AF_INET6;
  else return fail(what + " : réseau inconnu");
  if (auto e = ctx.err()) return fail(wrap(e, what));
  auto hp = splitHostPort(address);
  if (!hp) return fail(wrap(hp.error(), what));

  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  // An empty host is passed as null, which getaddrinfo resolves to the loopback address.
  int rc = ::getaddrinfo(hp->host.empty() ? nullptr : hp->host.c_str(), hp->port.c_str(), &hints, &list);
  if (rc != 0) return fail(what + " : " + ::gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(list, &::freeaddrinfo);

  auto wake = std::make_shared<Wake>();
  if (wake->fd < 0) return fail(sysError(what + " : eventfd", errno));
  auto reg = ctx.onDone([wake] {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake->fd, &one, sizeof one);
  });
  Error last;
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    auto fd = connectOne(ctx, ai, wake->fd);
    if (fd) return std::make_unique<TcpConn>(*fd);
    last = fd.error();
    // With the context ended, the remaining addresses would fail the same way.
    if (ctx.done()) break;
  }
  return fail(wrap(last, what));
}

}  // namespace tormel::tunnel
