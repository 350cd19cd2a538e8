#pragma once
// Test and benchmark support: clients without the token that a hostile local user can keep against a
// loopback server, in one of four shapes, each opening a new connection as soon as the server ends its
// previous one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace tormel::net {

class Flood {
 public:
  enum class Shape {
    Silent,  // connects and sends nothing
    Hold,    // sends one byte once connected, then holds
    Drip,    // sends one byte every `drip`
    Churn,   // closes as soon as it is connected, and connects again
  };
  static constexpr const char* name(Shape s) {
    switch (s) {
      case Shape::Silent: return "silent";
      case Shape::Hold: return "one byte and hold";
      case Shape::Drip: return "one byte every 90 ms";
      case Shape::Churn: return "connect and close";
    }
    return "";
  }

  // `clients` connections to 127.0.0.1:port, spread over `threads` threads.
  Flood(uint16_t port, Shape shape, int clients, int threads = 2,
        std::chrono::milliseconds drip = std::chrono::milliseconds(90))
      : port_(port), shape_(shape), drip_(drip) {
    for (int t = 0; t < threads; ++t)
      threads_.emplace_back([this, n = clients / threads + (t < clients % threads)] { run(n); });
  }
  ~Flood() {  // closes every connection
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  // Connections ended so far, by the server or (churn) by the flood itself; each was opened again.
  long reopened() const { return reopened_.load(); }

 private:
  struct Client {
    int fd = -1;
    bool connected = false;
  };

  // A non-blocking connect; its completion, the server's close and the data it sends show up as events.
  void open(int epoll, std::vector<Client>& cs, int slot) {
    Client& c = cs[slot];
    c = {};
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLIN | EPOLLOUT | EPOLLONESHOT;
    ev.data.u64 = uint64_t(uint32_t(slot));
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, c.fd, &ev);
  }

  void reopen(int epoll, std::vector<Client>& cs, int slot) {
    ::close(cs[slot].fd);
    open(epoll, cs, slot);
    ++reopened_;
  }

  void run(int n) {
    using Clock = std::chrono::steady_clock;
    int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    std::vector<Client> cs(n);
    for (int i = 0; i < n; ++i) open(epoll, cs, i);
    auto dripAt = Clock::now() + drip_;
    epoll_event events[256];
    while (!stop_) {
      int got = ::epoll_wait(epoll, events, 256, shape_ == Shape::Drip ? 10 : 50);
      for (int k = 0; k < got; ++k) {
        int slot = int(events[k].data.u64);
        Client& c = cs[slot];
        uint32_t what = events[k].events;
        bool ended = what & (EPOLLRDHUP | EPOLLHUP | EPOLLERR);
        if (!ended && (what & EPOLLIN)) {
          char tmp[256];
          ssize_t r = ::recv(c.fd, tmp, sizeof tmp, 0);
          ended = r == 0 || (r < 0 && errno != EAGAIN);
        }
        if (!ended && !c.connected && (what & EPOLLOUT)) {
          c.connected = true;
          if (shape_ == Shape::Churn) ended = true;
          if (shape_ == Shape::Hold || shape_ == Shape::Drip) ended = ::send(c.fd, "G", 1, MSG_NOSIGNAL) != 1;
        }
        if (ended) {
          reopen(epoll, cs, slot);
          continue;
        }
        epoll_event ev{};
        ev.events = EPOLLRDHUP | EPOLLIN | EPOLLONESHOT | (c.connected ? 0u : uint32_t(EPOLLOUT));
        ev.data.u64 = uint64_t(uint32_t(slot));
        ::epoll_ctl(epoll, EPOLL_CTL_MOD, c.fd, &ev);
      }
      if (shape_ == Shape::Drip && Clock::now() >= dripAt) {
        dripAt += drip_;
        for (auto& c : cs)
          if (c.connected) (void)::send(c.fd, "E", 1, MSG_NOSIGNAL);  // a failure shows up as an event
      }
    }
    for (auto& c : cs)
      if (c.fd >= 0) ::close(c.fd);
    ::close(epoll);
  }

  const uint16_t port_;
  const Shape shape_;
  const std::chrono::milliseconds drip_;
  std::atomic<bool> stop_{false};
  std::atomic<long> reopened_{0};
  std::vector<std::thread> threads_;
};

}  // namespace tormel::net
