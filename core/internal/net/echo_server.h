#pragma once
// Test support: a loopback listener on a free port that accepts one connection and echoes what it
// reads until the peer closes its side.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <thread>

#include "base/fd.h"

namespace tormel::net {

struct EchoServer {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  uint16_t port = 0;
  std::thread th;
  EchoServer() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 4) != 0) return;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  void serveOne() {
    th = std::thread([this] {
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) return;
      char buf[256];
      ssize_t n;
      while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) sendNoSignal(c, buf, static_cast<size_t>(n));
      ::close(c);
    });
  }
  // A connection waits in the accept queue.
  bool pending() const {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  ~EchoServer() {
    ::shutdown(fd, SHUT_RDWR);
    if (th.joinable()) th.join();
    ::close(fd);
  }
};

}  // namespace tormel::net
