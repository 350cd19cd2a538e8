#pragma once
// Where the device's plaintext packets come from and go to: a kernel TUN interface, or a userspace stack.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tormel::wireguard {

class TunnelDevice {
 public:
  virtual ~TunnelDevice() = default;
  // The interface name the system assigned.
  virtual Result<std::string> name() const = 0;
  virtual int mtu() const = 0;
  // Blocks until at least one packet is there, then fills bufs[i] with up to bufs.size() packets and their
  // sizes. Every buffer holds at least mtu() bytes. Fails once closed.
  virtual Result<size_t> read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes) = 0;
  // Hands whole IP packets to the system.
  virtual Status write(std::span<const std::span<const uint8_t>> packets) = 0;
  // Ends reads in progress and removes the interface; idempotent.
  virtual void close() = 0;
};

// A Linux TUN interface from the requested name ("utun" becomes the first free "utun%d"), with the MTU,
// brought up.
Result<std::unique_ptr<TunnelDevice>> createTun(std::string_view requestedName, int mtu);

}  // namespace tormel::wireguard
