#pragma once
// The UDP socket layer under the device.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"
#include "wireguard/address.h"

namespace tormel::wireguard {

struct Datagram {
  std::span<uint8_t> buf;  // room for the datagram
  size_t size = 0;         // bytes received
  Endpoint from;
};

class Bind {
 public:
  virtual ~Bind() = default;
  // Opens the sockets on port (0: the system chooses), closing any open ones first; returns the port.
  virtual Result<uint16_t> open(uint16_t port) = 0;
  // How many receive loops the open sockets need (one per socket).
  virtual size_t receivers() const = 0;
  // Blocks until datagrams arrive on socket `receiver`; fills msgs and returns how many. Fails once closed.
  virtual Result<size_t> receive(size_t receiver, std::span<Datagram> msgs) = 0;
  virtual Status send(std::span<const std::span<const uint8_t>> datagrams, const Endpoint& to) = 0;
  // The firewall mark of outgoing packets (0: none).
  virtual Status setMark(uint32_t mark) = 0;
  // Ends receives in progress; idempotent.
  virtual void close() = 0;
};

// IPv4 and IPv6 UDP sockets on one port.
std::unique_ptr<Bind> standardBind();

}  // namespace tormel::wireguard
