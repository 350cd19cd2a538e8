// Our receive window. lwIP's build announces a window scale of 1 in its SYN, which caps a connection at
// 128 KiB in flight: over a tunnel whose round trip is a few milliseconds that is a few hundred Mbit/s.
// The scale is only ever said once, in our SYN, so it is rewritten there on its way out, and the
// connection takes the same scale once established (TcpConn::connected).
#include <algorithm>

#include "netstack/stack.h"

namespace tormel::netstack {

namespace {

constexpr uint8_t kTcp = 6;
constexpr uint8_t kSyn = 0x02, kAck = 0x10;
constexpr uint8_t kOptEnd = 0, kOptNop = 1, kOptWindowScale = 3;

// The TCP header's offset in an IP packet, or 0 when the packet is not TCP (or a fragment of it).
size_t tcpOffset(const struct pbuf* p) {
  uint8_t version = pbuf_get_at(p, 0) >> 4;
  if (version == 4) {
    size_t ihl = (pbuf_get_at(p, 0) & 0x0f) * 4u;
    bool fragment = ((pbuf_get_at(p, 6) & 0x1f) | pbuf_get_at(p, 7)) != 0;
    return pbuf_get_at(p, 9) == kTcp && !fragment && ihl >= 20 ? ihl : 0;
  }
  if (version == 6) return pbuf_get_at(p, 6) == kTcp ? 40 : 0;  // lwIP puts no extension header before TCP
  return 0;
}

uint16_t word(const struct pbuf* p, size_t at) {
  return static_cast<uint16_t>(pbuf_get_at(p, at) << 8 | pbuf_get_at(p, at + 1));
}

// Replaces one byte of the TCP segment at tcp + at and mends the checksum for it (RFC 1624).
void replaceByte(struct pbuf* p, size_t tcp, size_t at, uint8_t v) {
  size_t even = tcp + (at & ~size_t{1});
  uint16_t before = word(p, even);
  pbuf_put_at(p, static_cast<u16_t>(tcp + at), v);
  uint16_t after = word(p, even);
  uint32_t sum = static_cast<uint16_t>(~word(p, tcp + 16)) + static_cast<uint32_t>(static_cast<uint16_t>(~before)) + after;
  sum = (sum & 0xffff) + (sum >> 16);
  sum = (sum & 0xffff) + (sum >> 16);
  uint16_t check = static_cast<uint16_t>(~sum);
  pbuf_put_at(p, static_cast<u16_t>(tcp + 16), static_cast<u8_t>(check >> 8));
  pbuf_put_at(p, static_cast<u16_t>(tcp + 17), static_cast<u8_t>(check));
}

}  // namespace

void announceWindowShift(struct pbuf* p) {
  if (p->tot_len < 40) return;
  size_t tcp = tcpOffset(p);
  if (tcp == 0 || p->tot_len < tcp + 20) return;
  if ((pbuf_get_at(p, tcp + 13) & (kSyn | kAck)) != kSyn) return;
  size_t end = std::min<size_t>(tcp + (pbuf_get_at(p, tcp + 12) >> 4) * 4u, p->tot_len);
  for (size_t at = tcp + 20; at < end;) {
    uint8_t kind = pbuf_get_at(p, at);
    if (kind == kOptEnd) return;
    if (kind == kOptNop) {
      at++;
      continue;
    }
    if (at + 1 >= end) return;
    uint8_t len = pbuf_get_at(p, at + 1);
    if (len < 2 || at + len > end) return;
    if (kind == kOptWindowScale && len == 3) return replaceByte(p, tcp, at + 2 - tcp, kWindowShift);
    at += len;
  }
}

}  // namespace tormel::netstack
