#pragma once
// TCP segmentation and coalescing for a TUN interface that speaks virtio-net headers: the kernel hands us
// TCP super-packets to cut into MTU-size packets, and takes back runs of one flow as a single write.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tormel::wireguard::offload {

inline constexpr size_t VnetHdrSize = 10;
inline constexpr uint8_t NeedsCsum = 1;
inline constexpr uint8_t GsoNone = 0, GsoTcpV4 = 1, GsoTcpV6 = 4, GsoEcn = 0x80;

struct VnetHdr {
  uint8_t flags = 0;
  uint8_t gsoType = GsoNone;
  uint16_t hdrLen = 0, gsoSize = 0, csumStart = 0, csumOffset = 0;
  static VnetHdr read(const uint8_t* p);
  void write(uint8_t* p) const;
};

// One's complement sum helpers (RFC 1071).
uint32_t sumBytes(const uint8_t* p, size_t n, uint32_t sum = 0);
uint16_t fold(uint32_t sum);
// Copies n bytes and returns their sum as sumBytes(dst, n) would: one pass over the data instead of two.
uint32_t copySum(uint8_t* dst, const uint8_t* src, size_t n);
// The pseudo-header sum of a TCP/UDP segment of l4len bytes in the IP packet ip.
uint32_t pseudoSum(const uint8_t* ip, uint8_t proto, size_t l4len);

// How many packets a super-packet read from the interface makes; 0 when it is malformed.
size_t segments(const VnetHdr& h, std::span<const uint8_t> pkt);
// Writes packet i of the super-packet into out, checksums complete; returns its size or 0.
size_t segment(const VnetHdr& h, std::span<const uint8_t> pkt, size_t i, std::span<uint8_t> out);

// A run of consecutive packets written as one: [first, first + count).
struct Run {
  size_t first = 0, count = 0;
};
// Splits packets into runs that coalesce (count > 1 only for in-order TCP data of one flow). The packets come
// out of the AEAD, which vouches for their bytes: their TCP checksums are not checked again, and the kernel
// completes the one of each coalesced packet.
std::vector<Run> plan(std::span<const std::span<const uint8_t>> packets);
// The virtio header and the rewritten IP/TCP headers of a coalesced run (count > 1).
// headers receives the first packet's headers with lengths, flags and the partial checksum set.
VnetHdr coalesce(std::span<const std::span<const uint8_t>> run, std::vector<uint8_t>& headers);

}  // namespace tormel::wireguard::offload
