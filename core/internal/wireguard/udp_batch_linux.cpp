/*
 * Packs datagrams into sendmmsg headers and cuts what recvmmsg brought back into single datagrams.
 * For sending, build fills the arrays of a SendPlan, of which the first msgs headers count. For
 * receiving, takeLeftovers is drained first, then prepare, the system call and finish run in turn
 * on the same msgs, since finish reads the headers, addresses and spill areas prepare set up.
 * Leftovers may point into those spill areas, so a receive before they are drained would overwrite
 * them.
 */
#include "wireguard/udp_batch_linux.h"

#include <arpa/inet.h>
#include <netinet/udp.h>

#include <algorithm>
#include <cstring>

namespace tormel::wireguard {

// The port comes out in host byte order. Any family other than these two gives a default Endpoint.
Endpoint endpointOf(const sockaddr_storage& ss) {
  Endpoint e;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    e.addr = IpAddr::v4(reinterpret_cast<const uint8_t*>(&a->sin_addr));
    e.port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    e.addr = IpAddr::v6(reinterpret_cast<const uint8_t*>(&a->sin6_addr));
    e.port = ntohs(a->sin6_port);
  }
  return e;
}

// Any family but 4 is written as IPv6. Only family, port and address are set: other fields, such
// as the IPv6 scope id, keep what ss held before.
socklen_t sockaddrOf(const Endpoint& e, sockaddr_storage& ss) {
  if (e.addr.family == 4) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(e.port);
    std::memcpy(&a->sin_addr, e.addr.bytes.data(), 4);
    return sizeof *a;
  }
  auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
  a->sin6_family = AF_INET6;
  a->sin6_port = htons(e.port);
  std::memcpy(&a->sin6_addr, e.addr.bytes.data(), 16);
  return sizeof *a;
}

// The headers point into iov, control and to, and iov at the caller's bytes: none of them may move
// or go away before the send. Datagrams past MaxDatagrams are left out; the sum of counts tells
// how many were taken.
void SendPlan::build(std::span<const std::span<const uint8_t>> dgrams, sockaddr_storage& to, socklen_t toLen,
                     bool gso) {
  msgs = 0;
  segmented = false;
  dgrams = dgrams.first(std::min(dgrams.size(), MaxDatagrams));
  // iovec has no const form; a send only reads through it.
  for (size_t i = 0; i < dgrams.size(); ++i) iov[i] = {const_cast<uint8_t*>(dgrams[i].data()), dgrams[i].size()};
  for (size_t at = 0; at < dgrams.size();) {
    size_t size = dgrams[at].size(), end = at + 1, bytes = size;
    // Sizes 1200, 1200, 500, 1200 give counts 3 and 1: the 500 joins the run and ends it, because
    // the stack cuts at one fixed size and only the last piece may be shorter.
    while (gso && end < dgrams.size() && end - at < MaxSegments && dgrams[end].size() <= size &&
           bytes + dgrams[end].size() <= MaxSegmentedBytes) {
      bytes += dgrams[end].size();
      if (dgrams[end++].size() < size) break;
    }
    mmsghdr& m = hdr[msgs];
    m = {};
    m.msg_hdr.msg_iov = &iov[at];
    m.msg_hdr.msg_iovlen = end - at;
    m.msg_hdr.msg_name = &to;
    m.msg_hdr.msg_namelen = toLen;
    if (end - at > 1) {
      m.msg_hdr.msg_control = control[msgs];
      m.msg_hdr.msg_controllen = sizeof control[msgs];
      cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      // Fits 16 bits: a run of two or more holds at most MaxSegmentedBytes in all.
      uint16_t seg = static_cast<uint16_t>(size);
      std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
      segmented = true;
    }
    counts[msgs++] = end - at;
    at = end;
  }
}

size_t ReceivePlan::takeLeftovers(std::span<Datagram> msgs) {
  size_t n = 0;
  while (nextLeftover_ < leftovers_.size() && n < msgs.size()) {
    const Leftover& l = leftovers_[nextLeftover_++];
    if (l.size > msgs[n].buf.size()) continue;  // bigger than a slot: dropped
    std::memcpy(msgs[n].buf.data(), l.data ? l.data : kept_.data() + l.keptAt, l.size);
    msgs[n].size = l.size;
    msgs[n].from = l.from;
    ++n;
  }
  // Emptied only when all are handed out, since the remaining entries may still refer to kept_ by
  // offset.
  if (nextLeftover_ == leftovers_.size()) {
    leftovers_.clear();
    nextLeftover_ = 0;
    kept_.clear();
  }
  return n;
}

size_t ReceivePlan::prepare(std::span<Datagram> msgs) {
  // Untouched pages of the spill areas cost no memory: most stay so.
  if (!spill_) spill_ = std::make_unique_for_overwrite<uint8_t[]>(MaxMessages * SpillSize);
  // After coalesced datagrams one message at a time: it may fill a batch on its own, and the rest is better
  // left in the socket than copied into leftovers.
  size_t k = coalesced_ ? 1 : std::min(msgs.size(), MaxMessages);
  for (size_t i = 0; i < k; ++i) {
    iov_[2 * i] = {msgs[i].buf.data(), msgs[i].buf.size()};
    iov_[2 * i + 1] = {spill_.get() + i * SpillSize, SpillSize};
    hdr_[i] = {};
    msghdr& h = hdr_[i].msg_hdr;
    h.msg_iov = &iov_[2 * i];
    h.msg_iovlen = 2;
    h.msg_name = &from_[i];
    // The kernel overwrites this length and msg_controllen with what it used, so both are set
    // again before each call.
    h.msg_namelen = sizeof from_[i];
    h.msg_control = control_[i];
    h.msg_controllen = sizeof control_[i];
  }
  return k;
}

// With a slot of 2000, at 1500 and size 1500, 500 bytes come from the slot and 1000 from offset 0
// of the spill area.
void ReceivePlan::copyOut(uint8_t* to, size_t msg, std::span<const uint8_t> slot, size_t at, size_t size) const {
  // Bytes [at, at + size) of a message that fills its slot, then its spill area.
  size_t inSlot = at < slot.size() ? std::min(size, slot.size() - at) : 0;
  std::memcpy(to, slot.data() + at, inSlot);
  std::memcpy(to + inSlot, spill_.get() + msg * SpillSize + (at + inSlot - slot.size()), size - inSlot);
}

size_t ReceivePlan::finish(std::span<Datagram> msgs, size_t count) {
  size_t slots = std::min(msgs.size(), MaxMessages);
  // Saved because msgs is rewritten at the end while out_ names slots by index.
  std::span<uint8_t> slot[MaxMessages];
  bool used[MaxMessages] = {};
  for (size_t i = 0; i < slots; ++i) slot[i] = msgs[i].buf;
  out_.clear();
  size_t spare = count;  // slots of messages not received take copies
  bool deferring = false, coalesced = false;
  for (size_t i = 0; i < count; ++i) {
    msghdr& h = hdr_[i].msg_hdr;
    if (h.msg_flags & MSG_TRUNC) continue;  // more than a slot and its spill: dropped
    size_t len = hdr_[i].msg_len, seg = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c))
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
        int v;
        std::memcpy(&v, CMSG_DATA(c), sizeof v);
        seg = v > 0 ? static_cast<size_t>(v) : 0;
      }
    if (seg && seg < len)
      coalesced = true;
    else
      seg = len;
    Endpoint from = endpointOf(from_[i]);
    // One message of 3000 bytes with seg 1200 and four slots: bytes 0 to 1199 stay in slot 0, the
    // next 1200 go to slot 1 and the last 600 to slot 2. An empty message has len 0 and hands out
    // nothing.
    for (size_t at = 0; at < len; at += seg) {
      size_t size = std::min(seg, len - at);
      if (size > slot[i].size()) continue;  // a datagram bigger than a slot: dropped
      if (!deferring && at == 0) {
        out_.push_back({i, size, from});
        used[i] = true;
      } else if (!deferring && spare < slots) {
        copyOut(slot[spare].data(), i, slot[i], at, size);
        out_.push_back({spare, size, from});
        used[spare++] = true;
      } else {
        // No slot left: this datagram and all after it wait, those in slots copied out of the caller's way.
        deferring = true;
        if (at >= slot[i].size()) {
          leftovers_.push_back({spill_.get() + i * SpillSize + (at - slot[i].size()), 0, size, from});
        } else {
          size_t keptAt = kept_.size();
          // Growing may move kept_, so the entry holds an offset instead of a pointer.
          kept_.resize(keptAt + size);
          copyOut(kept_.data() + keptAt, i, slot[i], at, size);
          leftovers_.push_back({nullptr, keptAt, size, from});
        }
      }
    }
  }
  coalesced_ = coalesced;
  // The datagrams in order, then the slots not handed out.
  size_t n = 0;
  for (const Out& o : out_) msgs[n++] = Datagram{slot[o.slot], o.size, o.from};
  // Each slot goes back into msgs exactly once, so no buffer is lost or shared.
  for (size_t i = 0; i < slots; ++i)
    if (!used[i]) msgs[n++].buf = slot[i];
  return out_.size();
}

}  // namespace tormel::wireguard
