// Sending: threads take turns reading a batch of packets from the tunnel device, route them to their peers,
// seal them, and pass batches on in order to the sockets; plus the few packets sent outside that pipeline.
#include <algorithm>
#include <cstring>

#include "wireguard/device_impl.h"

namespace tormel::wireguard {
namespace {
constexpr size_t MaxStaged = 1024;  // packets a peer holds while it has no usable session

// Rounds up to a multiple of 16 without passing the MTU, unless the packet is already longer. With
// an MTU of 1420, 100 becomes 112, 1415 would become 1424 but stops at 1420, and 1500 stays 1500.
// An empty packet stays empty.
size_t paddedSize(size_t len, size_t mtu) {
  size_t padded = (len + 15) & ~size_t(15);
  return std::min(padded, std::max(mtu, len));
}
}  // namespace

// A null keypair is not usable. The counter is read but not reserved, so the sealing code still
// checks the limit for the numbers it takes.
bool Device::Impl::usable(const std::shared_ptr<Keypair>& kp, TimePoint now) const {
  return kp && now - kp->created < opt.timing.rejectAfterTime &&
         kp->sendCounter.load(std::memory_order_relaxed) < opt.timing.rejectAfterMessages;
}

// Reads p.endpoint, which finishRun changes under p.mu, so the caller should hold that lock. Bytes
// are counted after a successful send.
void Device::Impl::sendTo(Peer& p, std::span<const std::span<const uint8_t>> msgs) {
  if (!p.endpoint || state != State::Up) return;
  uint64_t total = 0;
  for (auto m : msgs) total += m.size();
  if (auto s = bind->send(msgs, *p.endpoint); !s) {
    logError("send", "sending to " + p.endpoint->toString() + ": " + s.error().text());
    return;
  }
  p.txBytes.fetch_add(total, std::memory_order_relaxed);
}

// Cuts the batch into groups of neighbouring packets for one peer. Destinations A, A, B, A make
// three groups, and a packet without a route ends a group and is left out. The spans point into
// b.bufs, so the batch must stay out of txFree until it is sent.
void Device::Impl::routeOutgoing(TxBatch& b, size_t n) {
  b.pkts.clear();
  b.groups.clear();
  TimePoint now = clock->now();
  Peer* run = nullptr;
  size_t start = 0;
  auto close = [&] {
    if (!run || start == b.pkts.size()) return;
    std::span<const std::span<uint8_t>> pkts(b.pkts.data() + start, b.pkts.size() - start);
    auto group = prepareSend(*run, pkts, now);
    if (!group) {
      // Taking the packets back out keeps b.pkts free of entries that belong to no group.
      b.pkts.resize(start);  // staged (copied) or dropped
      return;
    }
    group->first = start;
    b.groups.push_back(std::move(*group));
  };
  for (size_t i = 0; i < n; ++i) {
    auto addrs = packetAddrs(b.bufs[i].data(), b.sizes[i]);
    Peer* p = addrs ? allowed.lookup(addrs->dst) : nullptr;
    if (p != run) {
      close();
      run = p;
      // Set after close(), which may have shortened b.pkts.
      start = b.pkts.size();
    }
    if (p) b.pkts.emplace_back(b.bufs[i].data(), addrs->length);
  }
  close();
}

// Returns a group with its counters reserved, or nothing if the packets were staged, or dropped
// for want of an endpoint.
std::optional<Device::Impl::TxBatch::Group> Device::Impl::prepareSend(Peer& p, std::span<const std::span<uint8_t>> pkts,
                                                                      TimePoint now) {
  std::lock_guard lk(p.mu);
  if (!p.endpoint) return std::nullopt;
  auto kp = p.current;
  // While older packets wait, new ones queue behind them even if the session is usable, so they do
  // not overtake.
  if (!p.staged.empty() || !usable(kp, now)) {
    for (auto pkt : pkts) {
      // At the limit the oldest packet makes room for the newest.
      if (p.staged.size() >= MaxStaged) p.staged.pop_front();
      p.staged.emplace_back(pkt.begin(), pkt.end());
    }
    flushStaged(p);
    return std::nullopt;
  }
  sent(p, now, true);
  TxBatch::Group g;
  g.peer = p.shared_from_this();
  // Counters are taken here, in the order the packets came, so they leave in order whichever worker seals.
  g.counter = kp->sendCounter.fetch_add(pkts.size(), std::memory_order_relaxed);
  // Moved after the counters are taken, which still needs kp. The group's reference keeps the
  // session alive through sealing and sending, even if the peer drops it meanwhile.
  g.keypair = std::move(kp);
  // A copy, because sendBatch uses it without the peer's lock while finishRun may change
  // p.endpoint.
  g.to = *p.endpoint;
  g.now = now;
  g.count = pkts.size();
  return g;
}

// Needs p.mu held. Without a usable session or an endpoint the packets stay staged and a handshake
// is asked for; finishRun calls this again when a session is confirmed.
void Device::Impl::flushStaged(Peer& p) {
  if (p.staged.empty()) return;
  auto kp = p.current;
  TimePoint now = clock->now();
  if (!usable(kp, now) || !p.endpoint) {
    initiateHandshake(p, false);
    return;
  }
  std::deque<std::vector<uint8_t>> staged;
  // The local queue owns the bytes that pkts points to, so it has to outlive the call to seal.
  staged.swap(p.staged);
  std::vector<std::span<const uint8_t>> pkts;
  bool data = false;
  for (auto& s : staged) {
    pkts.emplace_back(s);
    data |= !s.empty();
  }
  sent(p, now, data);
  auto last = seal(p, *kp, *p.endpoint, pkts);
  if (last && needsRekey(*kp, now, *last)) initiateHandshake(p, false);
}

// An empty staged packet becomes a message of header and tag alone. If packets already wait, they
// do the job and no empty one is added. Without a usable session this leads to a handshake
// instead.
void Device::Impl::sendKeepalive(Peer& p) {
  if (p.staged.empty()) p.staged.emplace_back();
  flushStaged(p);
}

void Device::Impl::sent(Peer& p, TimePoint now, bool data) {
  const Timing& t = opt.timing;
  arm(p.keepaliveAt, Never);
  if (p.keepaliveInterval) arm(p.persistentAt, now + std::chrono::seconds(p.keepaliveInterval));
  // Runs from the first data sent since the peer was last heard; later sends do not push it back,
  // and finishRun disarms it. With the usual 10 and 5 seconds, a handshake starts after 15 seconds
  // of silence.
  if (data && p.newHandshakeAt == Never) arm(p.newHandshakeAt, now + t.keepaliveTimeout + t.rekeyTimeout);
}

bool Device::Impl::needsRekey(const Keypair& kp, TimePoint now, uint64_t counter) const {
  // The initiator of a session renews it before it wears out.
  const Timing& t = opt.timing;
  // Just one side renews, so that both ends do not start handshakes at the same moment.
  return kp.initiator && (now - kp.created >= t.rekeyAfterTime || counter >= t.rekeyAfterMessages);
}

// Seals pkts into out from index at, adds a span for each to msgs, and returns the last counter
// used, or nothing if none was left. Growing out moves the inner vectors but not their bytes, so
// spans that an earlier call put in msgs for other slots stay valid.
std::optional<uint64_t> Device::Impl::sealInto(Keypair& kp, std::span<const std::span<const uint8_t>> pkts,
                                               std::vector<std::vector<uint8_t>>& out, size_t at,
                                               std::vector<std::span<const uint8_t>>& msgs) {
  const Timing& t = opt.timing;
  if (out.size() < at + pkts.size()) out.resize(at + pkts.size());
  std::optional<uint64_t> last;
  for (size_t i = 0; i < pkts.size(); ++i) {
    // fetch_add gives each message its own number even with several threads sealing; a number used
    // twice under one key would break the encryption.
    uint64_t counter = kp.sendCounter.fetch_add(1, std::memory_order_relaxed);
    if (counter >= t.rejectAfterMessages) break;
    last = counter;
    size_t len = pkts[i].size();
    size_t padded = paddedSize(len, mtu);
    auto& buf = out[at + i];
    buf.resize(TransportHeaderSize + padded + TagSize);
    uint8_t* b = buf.data();
    b[0] = Transport;
    b[1] = b[2] = b[3] = 0;
    writeLe32(b + 4, kp.remoteIndex);
    writeLe64(b + 8, counter);
    // An empty packet may have a null data pointer, which memcpy must not be given.
    if (len) std::memcpy(b + TransportHeaderSize, pkts[i].data(), len);
    std::memset(b + TransportHeaderSize + len, 0, padded - len);
    crypto::seal(b + TransportHeaderSize, kp.sendKey.data(), counter, b + TransportHeaderSize, padded, {});
    msgs.emplace_back(buf);
  }
  return last;
}

// Takes the address as an argument and touches only the peer's atomic counter, so it works without
// p.mu.
void Device::Impl::sendSealed(Peer& p, const Endpoint& to, std::span<const std::span<const uint8_t>> msgs) {
  if (msgs.empty() || state != State::Up) return;
  uint64_t total = 0;
  for (auto m : msgs) total += m.size();
  if (auto s = bind->send(msgs, to); !s) {
    logError("send", "sending to " + to.toString() + ": " + s.error().text());
    return;
  }
  p.txBytes.fetch_add(total, std::memory_order_relaxed);
}

std::optional<uint64_t> Device::Impl::seal(Peer& p, Keypair& kp, const Endpoint& to,
                                           std::span<const std::span<const uint8_t>> pkts) {
  // Kept per thread to reuse the memory. The next call on this thread overwrites them, so the send
  // must be finished before seal returns.
  thread_local std::vector<std::vector<uint8_t>> out;
  thread_local std::vector<std::span<const uint8_t>> msgs;
  msgs.clear();
  auto last = sealInto(kp, pkts, out, 0, msgs);
  sendSealed(p, to, msgs);
  return last;
}

void Device::Impl::sendLoop() {
  while (txTurn.take()) {
    auto b = txFree.pop();
    if (!b) return;
    auto n = tun->read((*b)->bufs, (*b)->sizes);
    if (!n) {
      if (!stopping) logError("tun", "reading the tunnel device: " + n.error().text());
      txTurn.close();
      return;
    }
    {
      ReadLock lk(*this);
      // Done while still holding the turn, so that counters are reserved in the order the packets
      // were read.
      if (state == State::Up) routeOutgoing(**b, *n);
    }
    bool sending = !(*b)->groups.empty();
    // Entered before the turn passes on, or a later batch could be sent ahead of this one.
    if (sending) txOrder.enter(*b);
    txTurn.give(*n >= Behind);
    if (!sending) {
      txFree.push(*b);
      continue;
    }
    sealBatch(**b);
    txOrder.done(*b, [this](TxBatch* tb) {
      sendBatch(*tb);
      txFree.push(tb);
    });
  }
}

void Device::Impl::sealBatch(TxBatch& b) {
  const uint64_t limit = opt.timing.rejectAfterMessages;
  b.msgs.clear();
  for (auto& g : b.groups) {
    Keypair& kp = *g.keypair;
    auto sealer = kp.sealers.take(kp.sendKey.data(), true);
    // Counters at the limit or beyond must not be used. With a limit of 1000, a group of 5
    // starting at 998 seals 2. The first test keeps the unsigned subtraction from wrapping when
    // the start is already past the limit.
    g.sealed = g.counter >= limit ? 0 : std::min<uint64_t>(g.count, limit - g.counter);
    for (size_t i = 0; i < g.sealed; ++i) {
      // The packet lies in its datagram after room for the header: sealed where it is, no copy.
      std::span<uint8_t> pkt = b.pkts[g.first + i];
      uint8_t* msg = pkt.data() - TransportHeaderSize;
      uint64_t counter = g.counter + i;
      size_t len = pkt.size(), padded = paddedSize(len, mtu);
      msg[0] = Transport;
      msg[1] = msg[2] = msg[3] = 0;
      writeLe32(msg + 4, kp.remoteIndex);
      writeLe64(msg + 8, counter);
      // Padding and tag are written behind the packet, so its buffer needs padded - len + TagSize
      // spare bytes there.
      std::memset(pkt.data() + len, 0, padded - len);
      sealer->seal(pkt.data(), counter, pkt.data(), padded);
      b.msgs.emplace_back(msg, TransportHeaderSize + padded + TagSize);
    }
  }
}

void Device::Impl::sendBatch(TxBatch& b) {
  // Sealing and sending run outside the peer's lock, so receiving goes on meanwhile.
  ReadLock lk(*this);
  // b.msgs lists the messages of the groups one after another, so at moves on by what was sealed,
  // not by g.count.
  size_t at = 0;
  for (auto& g : b.groups) {
    sendSealed(*g.peer, g.to, std::span<const std::span<const uint8_t>>(b.msgs.data() + at, g.sealed));
    at += g.sealed;
    // Checks the last counter used: a start of 40 with 3 sealed gives 42. With nothing sealed
    // there is no such counter, and the subtraction could wrap.
    if (g.sealed && needsRekey(*g.keypair, g.now, g.counter + g.sealed - 1)) {
      std::lock_guard pl(g.peer->mu);
      initiateHandshake(*g.peer, false);
    }
  }
  // If the device is down when the batch is next read, routeOutgoing is skipped; leftover groups
  // would then make sendLoop send old packets again.
  b.groups.clear();
}

}  // namespace tormel::wireguard
