/*
 * Holds many loopback connections that send nothing and replaces those the peer ends. Each thread
 * runs its own epoll loop over its own slots; the threads share only the port, the stop flag and
 * the reopen count.
 */
#include "flood.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace tormel::e2e {

namespace {

// A non-blocking connect; the core's accept or close shows up as an event.
int open(int epoll, int port, int slot) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  epoll_event ev{};
  ev.events = EPOLLRDHUP | EPOLLIN;
  // Slot 3 with descriptor 9 packs to 0x300000009; run() splits it back.
  ev.data.u64 = (uint64_t(uint32_t(slot)) << 32) | uint32_t(fd);
  ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev);
  return fd;
}

}  // namespace

Flood::Flood(int port, int clients, int threads) : port_(port) {
  // The remainder goes to the first threads: 5 clients on 2 threads give 3 and 2.
  for (int t = 0; t < threads; ++t) threads_.emplace_back([this, n = clients / threads + (t < clients % threads)] { run(n); });
}

Flood::~Flood() {
  stop_ = true;
  for (auto& t : threads_) t.join();
}

void Flood::run(int clients) {
  int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<int> fds(clients, -1);
  for (int i = 0; i < clients; ++i) fds[i] = open(epoll, port_, i);
  epoll_event events[256];
  while (!stop_) {
    // The 50 ms limit lets a quiet thread notice stop_, which the destructor's join waits for.
    int n = ::epoll_wait(epoll, events, 256, 50);
    for (int k = 0; k < n; ++k) {
      int slot = int(events[k].data.u64 >> 32);
      int fd = int(uint32_t(events[k].data.u64));
      if (fds[slot] != fd) continue;
      if (!(events[k].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
        char tmp[256];
        ssize_t r = ::recv(fd, tmp, sizeof tmp, 0);
        // Received data is dropped and the connection kept; end of stream or another error falls
        // through to the reopening.
        if (r > 0 || (r < 0 && errno == EAGAIN)) continue;
      }
      ::close(fd);
      fds[slot] = open(epoll, port_, slot);
      ++reopened_;
    }
  }
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
  ::close(epoll);
}

}  // namespace tormel::e2e
