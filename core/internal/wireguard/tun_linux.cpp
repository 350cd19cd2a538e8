#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "wireguard/tun.h"

namespace tormel::wireguard {
namespace {

Error sysError(std::string what) { return Error(what + ": " + std::strerror(errno)); }

class LinuxTun final : public TunnelDevice {
 public:
  LinuxTun(int fd, int wake, std::string name, int mtu) : fd_(fd), wake_(wake), name_(std::move(name)), mtu_(mtu) {}
  ~LinuxTun() override { close(); }

  Result<std::string> name() const override {
    if (closed_) return fail("tunnel device closed");
    return name_;
  }
  int mtu() const override { return mtu_; }

  Result<size_t> read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes) override {
    std::shared_lock lk(ops_);
    size_t n = 0;
    while (n < bufs.size()) {
      if (closed_) return fail("tunnel device closed");
      ssize_t r = ::read(fd_, bufs[n].data(), bufs[n].size());
      if (r > 0) {
        sizes[n++] = static_cast<size_t>(r);
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && errno != EAGAIN) return fail(sysError("read"));
      if (n > 0) break;
      pollfd pfd[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(pfd, 2, -1) < 0 && errno != EINTR) return fail(sysError("poll"));
    }
    return n;
  }

  Status write(std::span<const std::span<const uint8_t>> packets) override {
    std::shared_lock lk(ops_);
    if (closed_) return fail("tunnel device closed");
    for (auto p : packets) {
      ssize_t r;
      do r = ::write(fd_, p.data(), p.size());
      while (r < 0 && errno == EINTR);
      // A full queue drops the packet, as a network would.
      if (r < 0 && errno != EAGAIN && errno != ENOBUFS) return fail(sysError("write"));
    }
    return ok();
  }

  void close() override {
    if (closed_.exchange(true)) return;
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    std::unique_lock lk(ops_);
    ::close(fd_);
    ::close(wake_);
  }

 private:
  int fd_, wake_;
  std::string name_;
  int mtu_;
  std::atomic<bool> closed_{false};
  std::shared_mutex ops_;
};

}  // namespace

Result<std::unique_ptr<TunnelDevice>> createTun(std::string_view requestedName, int mtu) {
  std::string name(requestedName);
  if (name == "utun") name = "utun%d";
  if (name.empty() || name.size() >= IFNAMSIZ) return fail("invalid interface name");
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(sysError("open /dev/net/tun"));
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    auto e = sysError("creating " + name);
    ::close(fd);
    return fail(e);
  }
  std::string assigned(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto cleanup = [&](Error e) {
    if (s >= 0) ::close(s);
    ::close(fd);
    return fail(std::move(e));
  };
  if (s < 0) return cleanup(sysError("socket"));
  ifreq req{};
  std::memcpy(req.ifr_name, assigned.data(), assigned.size());
  req.ifr_mtu = mtu;
  if (::ioctl(s, SIOCSIFMTU, &req) < 0) return cleanup(sysError("setting the MTU of " + assigned));
  if (::ioctl(s, SIOCGIFFLAGS, &req) < 0) return cleanup(sysError("reading the flags of " + assigned));
  req.ifr_flags |= IFF_UP;
  if (::ioctl(s, SIOCSIFFLAGS, &req) < 0) return cleanup(sysError("bringing " + assigned + " up"));
  ::close(s);
  s = -1;
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return cleanup(sysError("eventfd"));
  return std::unique_ptr<TunnelDevice>(new LinuxTun(fd, wake, assigned, mtu));
}

}  // namespace tormel::wireguard
