/*
 * Creates a Linux TUN interface and moves IP packets through its descriptor. createTun names it,
 * sets its MTU and brings it up, then hands the descriptor and an eventfd to a LinuxTun, which
 * owns both. Reads and writes share ops_, while close() sets closed_, signals the eventfd to end a
 * waiting poll, and takes ops_ alone before it closes the descriptors. A super-packet being cut is
 * kept in members between reads, so one thread at a time may read; write keeps its scratch buffers
 * per thread.
 */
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

#include <sys/uio.h>

#include <vector>

#include "wireguard/offload.h"
#include "wireguard/tun.h"

namespace tormel::wireguard {
namespace {

// Uses errno, so call it straight after the failure and before a close() that could change it.
Error sysError(std::string what) { return Error(what + ": " + std::strerror(errno)); }

// With virtio-net headers the kernel passes TCP super-packets both ways: reads are cut into MTU-size
// packets here, and runs of one TCP flow are written back as one.
class LinuxTun final : public TunnelDevice {
 public:
  LinuxTun(int fd, int wake, std::string name, int mtu, bool vnet)
      : fd_(fd), wake_(wake), name_(std::move(name)), mtu_(mtu), vnet_(vnet) {
    // Room for the header and the largest IP packet, which a single read must take whole.
    if (vnet_) big_.resize(offload::VnetHdrSize + 65536);
  }
  ~LinuxTun() override { close(); }

  Result<std::string> name() const override {
    if (closed_) return fail("tunnel device closed");
    return name_;
  }
  int mtu() const override { return mtu_; }

  // Collects packets until bufs is full or the kernel has no more, and waits only while it has
  // none.
  Result<size_t> read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes) override {
    std::shared_lock lk(ops_);
    size_t n = 0;
    while (n < bufs.size()) {
      if (closed_) return fail("tunnel device closed");
      if (vnet_ && next_ < count_) {
        // The rest of a super-packet read before.
        std::span<const uint8_t> pkt(big_.data() + offload::VnetHdrSize, bigLen_);
        // next_ moves on even when a segment gives no bytes, so the loop cannot stick on it.
        size_t len = offload::segment(hdr_, pkt, next_++, bufs[n]);
        if (len) sizes[n++] = len;
        continue;
      }
      uint8_t* into = vnet_ ? big_.data() : bufs[n].data();
      size_t room = vnet_ ? big_.size() : bufs[n].size();
      ssize_t r = ::read(fd_, into, room);
      if (r > 0) {
        if (!vnet_) {
          sizes[n++] = static_cast<size_t>(r);
        } else if (static_cast<size_t>(r) > offload::VnetHdrSize) {
          hdr_ = offload::VnetHdr::read(big_.data());
          bigLen_ = static_cast<size_t>(r) - offload::VnetHdrSize;
          // A count of 0 drops what was read, and the loop reads again.
          count_ = offload::segments(hdr_, {big_.data() + offload::VnetHdrSize, bigLen_});
          next_ = 0;
        }
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && errno != EAGAIN) return fail(sysError("read"));
      // The descriptor is non-blocking, so getting here means the kernel's queue is empty: return
      // what there is instead of waiting for more.
      if (n > 0) break;
      // Nothing reads the eventfd, so after close() it stays readable and poll returns at once;
      // the loop then sees closed_.
      pollfd pfd[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(pfd, 2, -1) < 0 && errno != EINTR) return fail(sysError("poll"));
    }
    return n;
  }

  Status write(std::span<const std::span<const uint8_t>> packets) override {
    std::shared_lock lk(ops_);
    if (closed_) return fail("tunnel device closed");
    if (!vnet_) {
      for (auto p : packets)
        if (auto s = writeOne({iovec{const_cast<uint8_t*>(p.data()), p.size()}}); !s) return s;
      return ok();
    }
    static const uint8_t plain[offload::VnetHdrSize] = {};
    thread_local std::vector<iovec> iov;
    thread_local std::vector<uint8_t> headers;
    thread_local uint8_t hdrBytes[offload::VnetHdrSize];
    for (const auto& run : offload::plan(packets)) {
      iov.clear();
      auto group = packets.subspan(run.first, run.count);
      if (run.count == 1) {
        // A packet going out alone gets the all-zero header, which leaves no segmentation or
        // checksum work to the kernel.
        iov.push_back({const_cast<uint8_t*>(plain), sizeof plain});
        iov.push_back({const_cast<uint8_t*>(group[0].data()), group[0].size()});
      } else {
        // One set of headers stands for the whole run, followed by the packets' payloads. Three
        // packets of 1420 bytes with 40 bytes of headers go out as 40 + 3 * 1380 = 4180 bytes
        // after the virtio-net header.
        offload::VnetHdr h = offload::coalesce(group, headers);
        h.write(hdrBytes);
        iov.push_back({hdrBytes, sizeof hdrBytes});
        iov.push_back({headers.data(), headers.size()});
        for (auto p : group)
          iov.push_back({const_cast<uint8_t*>(p.data()) + h.hdrLen, p.size() - h.hdrLen});
      }
      if (auto s = writeOne(iov); !s) return s;
    }
    return ok();
  }

  void close() override {
    // The exchange lets one caller through, so the destructor may follow an explicit close().
    if (closed_.exchange(true)) return;
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    // Waits for reads and writes to finish. Closing earlier would let the system reuse the
    // descriptor's number, and a running call could then reach some other file.
    std::unique_lock lk(ops_);
    ::close(fd_);
    ::close(wake_);
  }

 private:
  Status writeOne(const std::vector<iovec>& iov) {
    ssize_t r;
    do r = ::writev(fd_, iov.data(), static_cast<int>(iov.size()));
    while (r < 0 && errno == EINTR);
    // A full queue drops the packet, as a network would.
    if (r < 0 && errno != EAGAIN && errno != ENOBUFS) return fail(sysError("write"));
    return ok();
  }

  int fd_, wake_;
  std::string name_;
  int mtu_;
  bool vnet_;
  std::atomic<bool> closed_{false};
  std::shared_mutex ops_;
  // Reader's side: the super-packet being cut.
  std::vector<uint8_t> big_;
  // Segments next_ up to count_ are still to be delivered; when the two are equal the super-packet
  // is used up.
  size_t bigLen_ = 0, count_ = 0, next_ = 0;
  offload::VnetHdr hdr_;
};

}  // namespace

// On failure the descriptors opened so far are closed, which also removes the interface.
Result<std::unique_ptr<TunnelDevice>> createTun(std::string_view requestedName, int mtu) {
  std::string name(requestedName);
  if (name == "utun") name = "utun%d";
  // IFNAMSIZ counts the closing zero, so 15 characters fit; the zeroed ifreq supplies that zero.
  if (name.empty() || name.size() >= IFNAMSIZ) return fail("invalid interface name");
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(sysError("open /dev/net/tun"));
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    auto e = sysError("creating " + name);
    ::close(fd);
    return fail(e);
  }
  // The kernel writes back the name it chose, such as utun0 for utun%d. The steps below need that
  // name and not the pattern.
  std::string assigned(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
  // Segmentation offload: big TCP packets cross the interface whole (we cut and glue them ourselves).
  int hdrSize = static_cast<int>(offload::VnetHdrSize);
  bool vnet = ::ioctl(fd, TUNSETVNETHDRSZ, &hdrSize) == 0 &&
              ::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) == 0;
  if (!vnet) {
    // Without offloads the headers only cost: go back to plain packets.
    ::close(fd);
    fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail(sysError("open /dev/net/tun"));
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    // Asks for the assigned name again, so the second interface does not get another number.
    std::memcpy(ifr.ifr_name, assigned.data(), assigned.size());
    if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
      auto e = sysError("creating " + assigned);
      ::close(fd);
      return fail(e);
    }
  }
  // The socket carries no traffic; the interface ioctls just need one to be called on.
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Takes an error that is already built, so these closes cannot change the errno it reports.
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
  // The current flags are read first so that setting IFF_UP keeps the others. They share a union
  // with the MTU in req, while the name stays in place.
  if (::ioctl(s, SIOCGIFFLAGS, &req) < 0) return cleanup(sysError("reading the flags of " + assigned));
  req.ifr_flags |= IFF_UP;
  if (::ioctl(s, SIOCSIFFLAGS, &req) < 0) return cleanup(sysError("bringing " + assigned + " up"));
  ::close(s);
  // Marks the socket as closed, so that cleanup after a failed eventfd does not close its number a
  // second time.
  s = -1;
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return cleanup(sysError("eventfd"));
  return std::unique_ptr<TunnelDevice>(new LinuxTun(fd, wake, assigned, mtu, vnet));
}

}  // namespace tormel::wireguard
