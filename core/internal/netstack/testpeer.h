#pragma once
// Test support: the host's kernel as the stack's peer. The test process moves into a network namespace
// of its own; a TUN interface there carries 10.77.0.1/24 and fd77::1/64, and two threads pass packets
// between it and the stack's tunnel device, so the far side is a real TCP/IP stack with kernel sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/runner.h"
#include "netstack/netstack.h"
#include "wireguard/tun.h"

namespace tormel::netstack {

using namespace std::chrono_literals;

inline net::IPAddr ip(const char* s) { return *net::IPAddr::parse(s); }

// Root, /dev/net/tun and a network namespace of this process's own (once; ctest runs each case alone).
inline std::string kernelPeerUnavailable() {
  static std::string why = [] {
    if (::geteuid() != 0 || ::access("/dev/net/tun", R_OK | W_OK) != 0) return std::string("needs root and /dev/net/tun");
    if (::unshare(CLONE_NEWNET) != 0) return std::string("cannot create a network namespace");
    auto r = execRunner().run(Context::background(), Command{"ip", {"link", "set", "lo", "up"}});
    if (r.err) return "ip: " + r.combined();
    return std::string();
  }();
  return why;
}

#define REQUIRE_KERNEL_PEER()                                         \
  do {                                                                \
    if (auto why = kernelPeerUnavailable(); !why.empty()) GTEST_SKIP() << why; \
  } while (0)

// One TUN interface joined to one stack.
class KernelLink {
 public:
  // The stack's addresses: 10.77.0.2 and fd77::2 unless given.
  explicit KernelLink(std::vector<net::IPAddr> local = {ip("10.77.0.2"), ip("fd77::2")},
                      std::vector<net::IPAddr> dns = {}, Options options = {}) {
    auto tun = wireguard::createTun("utun", 1420);
    if (!tun) throw std::runtime_error("tun: " + tun.error().text());
    tun_ = std::move(*tun);
    std::string name = *tun_->name();
    for (auto args : std::vector<std::vector<std::string>>{
             {"addr", "add", "10.77.0.1/24", "dev", name},
             {"addr", "add", "198.51.100.1/32", "dev", name},  // an address that is not local anywhere
             {"-6", "addr", "add", "fd77::1/64", "dev", name, "nodad"},
         }) {
      auto r = execRunner().run(Context::background(), Command{"ip", args});
      if (r.err) throw std::runtime_error("ip: " + r.combined());
    }
    auto created = create(local, dns, 1420, options);
    if (!created) throw std::runtime_error(created.error().text());
    device = std::move(created->device);
    net = std::move(created->net);
    pumps_.emplace_back([this] { pump(*tun_, *device); });
    pumps_.emplace_back([this] { pump(*device, *tun_); });
  }
  ~KernelLink() {
    device->close();
    tun_->close();
    for (auto& t : pumps_) t.join();
  }

  std::unique_ptr<wireguard::TunnelDevice> device;
  std::shared_ptr<Net> net;

 private:
  static void pump(wireguard::TunnelDevice& from, wireguard::TunnelDevice& to) {
    std::vector<std::vector<uint8_t>> store(32, std::vector<uint8_t>(2048));
    std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
    std::vector<size_t> sizes(bufs.size());
    for (;;) {
      auto n = from.read(bufs, sizes);
      if (!n) return;
      std::vector<std::span<const uint8_t>> pkts;
      for (size_t i = 0; i < *n; i++) pkts.emplace_back(bufs[i].data(), sizes[i]);
      (void)to.write(pkts);
    }
  }
  std::unique_ptr<wireguard::TunnelDevice> tun_;
  std::vector<std::thread> pumps_;
};

// A kernel socket address in the namespace.
inline sockaddr_storage sockAddr(const char* host, uint16_t port, socklen_t& len) {
  sockaddr_storage ss{};
  if (std::strchr(host, ':')) {
    auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(port);
    inet_pton(AF_INET6, host, &s->sin6_addr);
    len = sizeof *s;
  } else {
    auto* s = reinterpret_cast<sockaddr_in*>(&ss);
    s->sin_family = AF_INET;
    s->sin_port = htons(port);
    inet_pton(AF_INET, host, &s->sin_addr);
    len = sizeof *s;
  }
  return ss;
}

// A kernel TCP listener that runs serve on a thread for every connection it accepts.
class KernelServer {
 public:
  KernelServer(const char* host, uint16_t port, std::function<void(int fd)> serve) : serve_(std::move(serve)) {
    socklen_t len;
    auto ss = sockAddr(host, port, len);
    fd_ = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd_, 64) != 0)
      throw std::runtime_error(std::string("listen: ") + std::strerror(errno));
    accept_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard lk(mu_);
        conns_.emplace_back([this, c] {
          serve_(c);
          ::close(c);
        });
      }
    });
  }
  ~KernelServer() {
    ::shutdown(fd_, SHUT_RDWR);
    accept_.join();
    ::close(fd_);
    std::lock_guard lk(mu_);
    for (auto& t : conns_) t.join();
  }

 private:
  int fd_;
  std::function<void(int)> serve_;
  std::thread accept_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
};

// The result of one asynchronous operation, waited for with a bound.
template <class T>
class Outcome {
 public:
  std::function<void(T)> cb() {
    return [this](T v) {
      std::lock_guard lk(mu_);
      v_.emplace(std::move(v));
      cv_.notify_all();
    };
  }
  std::optional<T> wait(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, limit, [&] { return v_.has_value(); });
    return v_;
  }
  bool ready() {
    std::lock_guard lk(mu_);
    return v_.has_value();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> v_;
};

inline Result<net::AsyncConnPtr> dialWait(Net& net, const std::string& address, const Context& ctx = Context::background(),
                                             const std::string& network = "tcp") {
  Outcome<Result<net::AsyncConnPtr>> o;
  net.asyncDial(ctx, network, address, o.cb());
  auto r = o.wait(20s);
  if (!r) return fail("the dial never completed");
  return *r;
}

// Reads until the peer closes its side; an error ends it too.
inline Result<std::string> readAll(net::AsyncConn& c) {
  std::string out;
  std::vector<std::byte> buf(16384);
  for (;;) {
    Outcome<Result<size_t>> o;
    c.asyncRead(buf, o.cb());
    auto r = o.wait(20s);
    if (!r) return fail("a read never completed");
    if (!*r) return fail(r->error());
    if (**r == 0) return out;
    out.append(reinterpret_cast<const char*>(buf.data()), **r);
  }
}

inline Status writeAll(net::AsyncConn& c, std::string_view data) {
  Outcome<Result<size_t>> o;
  c.asyncWrite(std::as_bytes(std::span(data.data(), data.size())), o.cb());
  auto r = o.wait(20s);
  if (!r) return fail("a write never completed");
  if (!*r) return fail(r->error());
  if (**r != data.size()) return fail("short write");
  return ok();
}

}  // namespace tormel::netstack
