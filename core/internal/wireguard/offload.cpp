/*
 * Cuts large TCP packets into segments, joins runs of small ones, and does the checksum arithmetic
 * for both. On the way in, segments validates a packet and counts its pieces, then segment writes
 * each piece by index. On the way out, plan groups packets and coalesce builds the headers for one
 * group, leaving the payloads where they are. Both directions take the header layout from parseTcp
 * and keep no state between calls.
 */
#include "wireguard/offload.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace tormel::wireguard::offload {
namespace {

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
void putBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void putBe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
void putLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void ipv4Checksum(uint8_t* ip) {
  size_t ihl = size_t(ip[0] & 15) * 4;
  // The checksum field lies inside the summed header, so it has to be zero while the sum is taken.
  ip[10] = ip[11] = 0;
  putBe16(ip + 10, static_cast<uint16_t>(~fold(sumBytes(ip, ihl))));
}

// The layout of a TCP packet fit for segmentation or coalescing.
struct Tcp {
  bool v6 = false;
  size_t ipLen = 0, tcpLen = 0, total = 0;
  size_t headers() const { return ipLen + tcpLen; }
};

// Fills t and accepts only plain TCP. With exactLength the IP length must equal n; otherwise the
// buffer may be longer. When it returns false, t may be partly filled.
bool parseTcp(const uint8_t* p, size_t n, Tcp& t, bool exactLength) {
  if (n < 20) return false;
  if ((p[0] >> 4) == 4) {
    t.v6 = false;
    t.ipLen = size_t(p[0] & 15) * 4;
    if (t.ipLen != 20 || p[9] != 6) return false;
    // The mask keeps the more-fragments bit and the 13-bit offset but ignores don't-fragment:
    // 0x4000 passes, 0x2000 doesn't.
    if (be16(p + 6) & 0x3fff) return false;  // a fragment
    t.total = be16(p + 2);
  } else if ((p[0] >> 4) == 6) {
    if (n < 40) return false;
    t.v6 = true;
    t.ipLen = 40;
    if (p[6] != 6) return false;  // extension headers are not ours to walk
    t.total = size_t(be16(p + 4)) + 40;
  } else {
    return false;
  }
  if (exactLength ? t.total != n : t.total > n) return false;
  // Proves that a minimal TCP header is there before its length byte is read.
  if (t.total < t.ipLen + 20) return false;
  // The high nibble counts 32-bit words: 0x80 means 8 words, 32 bytes.
  t.tcpLen = size_t(p[t.ipLen + 12] >> 4) * 4;
  return t.tcpLen >= 20 && t.ipLen + t.tcpLen <= t.total;
}

}  // namespace

VnetHdr VnetHdr::read(const uint8_t* p) {
  VnetHdr h;
  h.flags = p[0];
  h.gsoType = p[1];
  h.hdrLen = le16(p + 2);
  h.gsoSize = le16(p + 4);
  h.csumStart = le16(p + 6);
  h.csumOffset = le16(p + 8);
  return h;
}

void VnetHdr::write(uint8_t* p) const {
  p[0] = flags;
  p[1] = gsoType;
  putLe16(p + 2, hdrLen);
  putLe16(p + 4, gsoSize);
  putLe16(p + 6, csumStart);
  putLe16(p + 8, csumOffset);
}

namespace {
// The native-order 16-bit one's complement sum of n bytes, folded; copies them to dst on the way when asked.
template <bool Copy>
uint32_t nativeSum(uint8_t* dst, const uint8_t* p, size_t n) {
  // Four independent accumulators of 32-bit halves keep the adds from waiting on each other.
  uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    uint64_t w[4];
    std::memcpy(w, p + i, 32);
    if constexpr (Copy) std::memcpy(dst + i, w, 32);
    // Adding 32-bit halves into 64 bits lets carries pile up in the upper half instead of getting
    // lost. The width doesn't change the result, since 2^16 and 2^32 both count as 1 in one's
    // complement 16-bit arithmetic.
    s0 += (w[0] & 0xffffffff) + (w[0] >> 32);
    s1 += (w[1] & 0xffffffff) + (w[1] >> 32);
    s2 += (w[2] & 0xffffffff) + (w[2] >> 32);
    s3 += (w[3] & 0xffffffff) + (w[3] >> 32);
  }
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if constexpr (Copy) std::memcpy(dst + i, &w, 8);
    s0 += (w & 0xffffffff) + (w >> 32);
  }
  for (; i + 2 <= n; i += 2) {
    uint16_t w;
    std::memcpy(&w, p + i, 2);
    if constexpr (Copy) std::memcpy(dst + i, &w, 2);
    s1 += w;
  }
  // Each accumulator gains less than 2^34 per kilobyte: far from overflowing for any packet.
  uint64_t s = (s0 & 0xffffffff) + (s0 >> 32) + (s1 & 0xffffffff) + (s1 >> 32) + (s2 & 0xffffffff) + (s2 >> 32) +
               (s3 & 0xffffffff) + (s3 >> 32);
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  uint32_t v = static_cast<uint16_t>(s);
  // The one's complement sum survives byte swapping (RFC 1071): one swap gives the network-order value.
  if constexpr (std::endian::native == std::endian::little) v = static_cast<uint16_t>(v >> 8 | v << 8);
  // An odd last byte is the high half of a zero-padded word, so it is added after the swap: 01 02
  // 03 sums to 0x0102 + 0x0300 = 0x0402. The result can now exceed 16 bits, so callers still fold
  // it.
  if (i < n) {
    if constexpr (Copy) dst[i] = p[i];
    v += uint32_t(p[i]) << 8;
  }
  return v;
}
}  // namespace

// Folding the incoming sum first keeps chained calls from overflowing. The bytes summed earlier
// must be even in number, or the words no longer line up.
uint32_t sumBytes(const uint8_t* p, size_t n, uint32_t sum) { return nativeSum<false>(nullptr, p, n) + fold(sum); }

uint32_t copySum(uint8_t* dst, const uint8_t* src, size_t n) { return nativeSum<true>(dst, src, n); }

// One pass may leave a new carry, hence the loop: 0x1ffff becomes 0x10000, then 1.
uint16_t fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

uint32_t pseudoSum(const uint8_t* ip, uint8_t proto, size_t l4len) {
  uint32_t s;
  if ((ip[0] >> 4) == 4)
    s = sumBytes(ip + 12, 8);
  else
    s = sumBytes(ip + 8, 32);
  s += proto;
  // The length is added as two 16-bit halves, because the IPv6 pseudo-header holds it in 32 bits.
  s += static_cast<uint32_t>(l4len >> 16) + static_cast<uint32_t>(l4len & 0xffff);
  return s;
}

size_t segments(const VnetHdr& h, std::span<const uint8_t> pkt) {
  uint8_t type = h.gsoType & ~GsoEcn;
  if (type == GsoNone) {
    if (h.flags & NeedsCsum) {
      // Both checksum bytes must lie inside the packet. segment relies on this having been checked
      // and doesn't test it again.
      if (size_t(h.csumStart) + h.csumOffset + 2 > pkt.size()) return 0;
    }
    return pkt.empty() ? 0 : 1;
  }
  if (type != GsoTcpV4 && type != GsoTcpV6) return 0;
  Tcp t;
  if (!parseTcp(pkt.data(), pkt.size(), t, false) || t.v6 != (type == GsoTcpV6) || h.gsoSize == 0) return 0;
  // The kernel's IPv4 length may be left at the header's value for big packets: trust the buffer.
  size_t payload = pkt.size() - t.headers();
  // Rounds up: 4000 bytes at 1400 make 5399 / 1400 = 3 packets. Bare headers still count as one.
  return payload == 0 ? 1 : (payload + h.gsoSize - 1) / h.gsoSize;
}

// Call it only with a header and packet that segments accepted, and with i below that count. out
// must not overlap pkt, since the bytes are copied with memcpy.
size_t segment(const VnetHdr& h, std::span<const uint8_t> pkt, size_t i, std::span<uint8_t> out) {
  uint8_t type = h.gsoType & ~GsoEcn;
  if (type == GsoNone) {
    if (out.size() < pkt.size()) return 0;
    if (!(h.flags & NeedsCsum)) {
      std::memcpy(out.data(), pkt.data(), pkt.size());
      return pkt.size();
    }
    size_t at = h.csumStart;
    std::memcpy(out.data(), pkt.data(), at);
    // The field already holds the pseudo-header sum, so summing from csumStart to the end takes it
    // in. The copy carries that partial value along, and the finished checksum then overwrites it.
    uint16_t c = static_cast<uint16_t>(~fold(copySum(out.data() + at, pkt.data() + at, pkt.size() - at)));
    putBe16(out.data() + at + h.csumOffset, c);
    return pkt.size();
  }
  Tcp t;
  if (!parseTcp(pkt.data(), pkt.size(), t, false)) return 0;
  size_t hl = t.headers();
  size_t payload = pkt.size() - hl;
  size_t from = i * h.gsoSize;
  // With 4000 bytes at 1400, i = 2 starts at 2800 and takes 1200, while i = 3 would start at 4200
  // and is refused. Starting exactly at the end is allowed only for an empty payload.
  if (from > payload || (from == payload && payload != 0)) return 0;
  size_t len = std::min<size_t>(h.gsoSize, payload - from);
  if (out.size() < hl + len) return 0;
  uint8_t* o = out.data();
  std::memcpy(o, pkt.data(), hl);
  // The payload's sum comes with its copy; the headers' own is added once they are final. hl is even, so
  // the two sums line up.
  uint32_t payloadSum = copySum(o + hl, pkt.data() + hl + from, len);
  size_t total = hl + len;
  if (!t.v6) {
    putBe16(o + 2, static_cast<uint16_t>(total));
    // Each segment gets its own identification, counting up from the original, before the header
    // checksum is taken.
    putBe16(o + 4, static_cast<uint16_t>(be16(pkt.data() + 4) + i));
    ipv4Checksum(o);
  } else {
    putBe16(o + 4, static_cast<uint16_t>(total - 40));
  }
  uint8_t* tcp = o + t.ipLen;
  // Unsigned addition wraps at 2^32, as TCP sequence numbers do.
  putBe32(tcp + 4, be32(pkt.data() + t.ipLen + 4) + static_cast<uint32_t>(from));
  bool last = from + len >= payload;
  if (!last) tcp[13] &= static_cast<uint8_t>(~0x09);  // FIN and PSH belong to the last segment
  if (i > 0) tcp[13] &= static_cast<uint8_t>(~0x80);  // CWR to the first
  // Whatever was copied into this field must be cleared before the header is summed; flags and
  // sequence number are final by now.
  tcp[16] = tcp[17] = 0;
  size_t l4 = total - t.ipLen;
  uint32_t sum = sumBytes(tcp, t.tcpLen, pseudoSum(o, 6, l4)) + payloadSum;
  putBe16(tcp + 16, static_cast<uint16_t>(~fold(sum)));
  return total;
}

// Walks the packets once and compares each with the first of the open run. Runs come out in input
// order and cover each packet once; empty input gives no runs.
std::vector<Run> plan(std::span<const std::span<const uint8_t>> packets) {
  std::vector<Run> runs;
  constexpr size_t MaxRun = 64;
  Tcp ft;            // layout of the run's first packet
  const uint8_t* f = nullptr;
  size_t gso = 0, bytes = 0;
  uint32_t nextSeq = 0;
  bool open = false;  // the run still takes packets
  for (size_t i = 0; i < packets.size(); ++i) {
    const uint8_t* p = packets[i].data();
    size_t n = packets[i].size();
    Tcp t;
    bool tcp = parseTcp(p, n, t, true);
    size_t payload = tcp ? t.total - t.headers() : 0;
    uint8_t flags = tcp ? p[t.ipLen + 13] : 0;
    // Apart from PSH, ACK must be the only flag: 0x18 qualifies, while a SYN (0x12) or FIN stays
    // alone.
    bool candidate = tcp && payload > 0 && (flags & ~0x08) == 0x10;
    bool joins = false;
    if (open && candidate && runs.back().count < MaxRun && t.v6 == ft.v6 && t.tcpLen == ft.tcpLen &&
        payload <= gso && ft.headers() + bytes + payload <= 65535) {
      const uint8_t* a = f;
      const uint8_t* at = a + ft.ipLen;
      const uint8_t* bt = p + t.ipLen;
      // A joined run keeps only its first packet's headers, so fields that segmentation can't
      // restore must agree: traffic class, hop limit or TTL, addresses, and the IPv6 flow label or
      // the IPv4 don't-fragment bit.
      bool sameIp = ft.v6 ? std::memcmp(a, p, 4) == 0 && a[7] == p[7] && std::memcmp(a + 8, p + 8, 32) == 0
                          : a[1] == p[1] && a[8] == p[8] && (a[6] & 0x40) == (p[6] & 0x40) &&
                                std::memcmp(a + 12, p + 12, 8) == 0;
      joins = sameIp && std::memcmp(at, bt, 4) == 0 && be32(bt + 4) == nextSeq &&
              std::memcmp(at + 8, bt + 8, 4) == 0 && std::memcmp(at + 14, bt + 14, 2) == 0 &&
              std::memcmp(at + 20, bt + 20, t.tcpLen - 20) == 0;
    }
    if (joins) {
      runs.back().count++;
      bytes += payload;
      nextSeq += static_cast<uint32_t>(payload);
      // A shorter packet or one with PSH may end a run but not sit inside it, since segment cuts
      // equal pieces and leaves PSH on the last.
      open = payload == gso && !(flags & 0x08);
      continue;
    }
    runs.push_back({i, 1});
    open = candidate && !(flags & 0x08);
    if (candidate) {
      ft = t;
      f = p;
      gso = payload;
      bytes = payload;
      nextSeq = be32(p + t.ipLen + 4) + static_cast<uint32_t>(payload);
    }
  }
  return runs;
}

// Expects a run that plan accepted. The caller writes headers first, then each packet's bytes from
// hdrLen on.
VnetHdr coalesce(std::span<const std::span<const uint8_t>> run, std::vector<uint8_t>& headers) {
  Tcp t;
  parseTcp(run[0].data(), run[0].size(), t, true);
  size_t hl = t.headers();
  size_t payload = 0;
  for (auto p : run) payload += p.size() - hl;
  headers.assign(run[0].begin(), run[0].begin() + static_cast<std::ptrdiff_t>(hl));
  uint8_t* o = headers.data();
  size_t total = hl + payload;
  if (!t.v6) {
    putBe16(o + 2, static_cast<uint16_t>(total));
    ipv4Checksum(o);
  } else {
    putBe16(o + 4, static_cast<uint16_t>(total - 40));
  }
  uint8_t* tcp = o + t.ipLen;
  tcp[13] |= run.back()[t.ipLen + 13] & 0x08;  // the last one's PSH
  size_t l4 = total - t.ipLen;
  // Stored without the complement: this is only the pseudo-header part, to which the kernel adds
  // the segment before inverting.
  putBe16(tcp + 16, fold(pseudoSum(o, 6, l4)));
  VnetHdr h;
  h.flags = NeedsCsum;
  h.gsoType = t.v6 ? GsoTcpV6 : GsoTcpV4;
  h.hdrLen = static_cast<uint16_t>(hl);
  // The first packet sets the segment size, as plan lets no later one be longer.
  h.gsoSize = static_cast<uint16_t>(run[0].size() - hl);
  h.csumStart = static_cast<uint16_t>(t.ipLen);
  h.csumOffset = 16;
  return h;
}

}  // namespace tormel::wireguard::offload
