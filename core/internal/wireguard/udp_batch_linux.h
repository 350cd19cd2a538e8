#pragma once
// Many datagrams per system call for the Linux UDP layer: segmented sends (UDP_SEGMENT) and coalesced receives
// (UDP_GRO), each cut back into the datagrams they carry.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "wireguard/bind.h"

namespace tormel::wireguard {

Endpoint endpointOf(const sockaddr_storage& ss);
socklen_t sockaddrOf(const Endpoint& e, sockaddr_storage& ss);

// The messages of one sendmmsg call. A run of equal-size datagrams (the last may be shorter) is one segmented
// message: the stack handles it as one packet until the device, or the receiving socket on this host, cuts it
// into the datagrams.
struct SendPlan {
  static constexpr size_t MaxDatagrams = 128, MaxSegments = 64, MaxSegmentedBytes = 65000;
  iovec iov[MaxDatagrams];
  mmsghdr hdr[MaxDatagrams];
  alignas(cmsghdr) char control[MaxDatagrams][CMSG_SPACE(sizeof(uint16_t))];
  size_t counts[MaxDatagrams];  // datagrams per message
  size_t msgs = 0;
  bool segmented = false;  // some message is

  // Up to MaxDatagrams of dgrams, runs segmented when gso.
  void build(std::span<const std::span<const uint8_t>> dgrams, sockaddr_storage& to, socklen_t toLen, bool gso);
};

// The receiving side of one socket. Each message lands in a caller's slot with a spill area of ours behind it:
// a plain datagram fits its slot, and one the kernel coalesced spills over. Coalesced ones are cut into their
// datagrams again, in order; all but the first are copied into slots this call left free, and what does not fit
// waits for the next call. msgs keeps its slots, reordered.
class ReceivePlan {
 public:
  static constexpr size_t MaxMessages = 64, SpillSize = 65536;

  // Datagrams left over from the last call, copied into msgs' slots; 0 when none are left.
  size_t takeLeftovers(std::span<Datagram> msgs);
  // Sets up a recvmmsg into msgs' slots; returns how many messages to ask for.
  size_t prepare(std::span<Datagram> msgs);
  mmsghdr* headers() { return hdr_; }
  // After the recvmmsg of prepare(msgs) received count messages: their datagrams in order at the front of msgs;
  // returns how many.
  size_t finish(std::span<Datagram> msgs, size_t count);

 private:
  struct Leftover {
    const uint8_t* data;  // in spill_ or kept_
    size_t keptAt;        // where in kept_, when data is null
    size_t size;
    Endpoint from;
  };
  // Where a datagram handed out lies: the slot of the message it came in, or a slot this call left free.
  struct Out {
    size_t slot, size;
    Endpoint from;
  };
  void copyOut(uint8_t* to, size_t msg, std::span<const uint8_t> slot, size_t at, size_t size) const;

  std::unique_ptr<uint8_t[]> spill_;  // MaxMessages areas, touched only by coalesced datagrams
  mmsghdr hdr_[MaxMessages];
  iovec iov_[2 * MaxMessages];
  sockaddr_storage from_[MaxMessages];
  alignas(cmsghdr) char control_[MaxMessages][CMSG_SPACE(sizeof(int))];
  std::vector<Out> out_;
  std::vector<Leftover> leftovers_;
  size_t nextLeftover_ = 0;
  std::vector<uint8_t> kept_;  // leftovers that lay in slots
  bool coalesced_ = false;     // the last call received coalesced datagrams
};

}  // namespace tormel::wireguard
