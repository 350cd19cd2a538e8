#include <algorithm>
#include <cstring>
#include <iterator>

#include "base/tasks.h"
#include "wireguard/device_impl.h"

namespace tormel::wireguard {

const Error ErrDeviceClosed = Error::sentinel("device closed");

int ipcErrno(const Error& e) {
  if (auto* p = e.find<IpcError>()) return p->errnoValue;
  return e ? -5 : 0;  // EIO
}

namespace {
constexpr size_t Batch = 64;

// A read at least this big means the reader falls behind: another thread takes over reading meanwhile.
constexpr size_t Behind = Batch / 2;
constexpr size_t MaxStaged = 1024;
constexpr size_t QueueMax = 4096;
constexpr auto UnderLoadHold = std::chrono::seconds(1);
constexpr auto LogInterval = std::chrono::seconds(10);

size_t paddedSize(size_t len, size_t mtu) {
  size_t padded = (len + 15) & ~size_t(15);
  return std::min(padded, std::max(mtu, len));
}
}  // namespace

// ---------------------------------------------------------------- lifetime

Device::Impl::Impl(std::unique_ptr<TunnelDevice> t, std::unique_ptr<Bind> b, std::shared_ptr<Logger> l,
                   DeviceOptions o)
    : tun(std::move(t)), bind(std::move(b)), log(std::move(l)), opt(std::move(o)) {
  clock = opt.clock ? opt.clock : Clock::system();
  if (!log) log = Logger::errorLevel("");
  mtu = tun->mtu() > 0 ? static_cast<size_t>(tun->mtu()) : 1420;
  workers = opt.workers ? opt.workers : std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 1, 4);
}

std::unique_ptr<Device> Device::create(std::unique_ptr<TunnelDevice> tun, std::unique_ptr<Bind> bind,
                                       std::shared_ptr<Logger> logger, DeviceOptions options) {
  return std::unique_ptr<Device>(
      new Device(std::make_unique<Impl>(std::move(tun), std::move(bind), std::move(logger), std::move(options))));
}

Device::Device(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Device::~Device() { close(); }
Status Device::ipcSet(std::string_view text) { return impl_->ipcSet(text); }
Result<std::string> Device::ipcGet() { return impl_->ipcGet(); }
Result<Device::Traffic> Device::traffic() { return impl_->traffic(); }
Status Device::up() { return impl_->up(); }
void Device::close() { impl_->close(); }

Status Device::Impl::up() {
  std::vector<std::thread> retired;
  {
    WriteLock lk(*this);
    if (state == State::Closed) return fail(ErrDeviceClosed);
    if (state == State::Up) return ok();
    auto port = openBind(listenPort, retired);
    if (!port) return fail(wrap(port.error(), "opening the UDP sockets"));
    if (fwmark) {
      if (auto s = bind->setMark(fwmark); !s) {
        bind->close();
        return fail(wrap(s.error(), "setting the firewall mark"));
      }
    }
    boundPort = *port;
    state = State::Up;
    startReceivers();
    if (!workersStarted) startWorkers();
    for (auto& p : peers) {
      std::lock_guard pl(p->mu);
      if (p->keepaliveInterval) sendKeepalive(*p);
    }
  }
  for (auto& t : retired) t.join();
  return ok();
}

void Device::Impl::startWorkers() {
  workersStarted = true;
  // Arenas are left uninitialised: pages a quiet device never uses stay out of its memory.
  size_t txRoom = std::max<size_t>(mtu, 1500);
  size_t txSlot = TransportHeaderSize + ((txRoom + 15) & ~size_t(15)) + TagSize;
  for (size_t i = 0; i < TxBatches; ++i) {
    auto b = std::make_unique<TxBatch>();
    b->arena = std::make_unique_for_overwrite<uint8_t[]>(Batch * txSlot);
    for (size_t j = 0; j < Batch; ++j) b->bufs.emplace_back(b->arena.get() + j * txSlot + TransportHeaderSize, txRoom);
    b->sizes.resize(Batch);
    b->pkts.reserve(Batch);
    b->msgs.reserve(Batch);
    b->groups.reserve(4);
    txFree.push(b.get());
    txBatches.push_back(std::move(b));
  }
  // Datagrams bigger than this are dropped: room for a peer whose MTU is up to 1500.
  size_t rxSlot = std::max<size_t>(mtu, 1500) + 128;
  for (size_t i = 0; i < RxBatches; ++i) {
    auto b = std::make_unique<RxBatch>();
    b->arena = std::make_unique_for_overwrite<uint8_t[]>(Batch * rxSlot);
    b->dgrams.resize(Batch);
    for (size_t j = 0; j < Batch; ++j) b->dgrams[j].buf = {b->arena.get() + j * rxSlot, rxSlot};
    b->writes.reserve(Batch);
    b->runs.reserve(4);
    rxFree.push(b.get());
    rxBatches.push_back(std::move(b));
  }
  for (size_t w = 0; w < workers; ++w) txThreads.push_back(namedThread("wg-send", [this] { sendLoop(); }));
  handshakeThread = namedThread("wg-handshake", [this] { handshakeLoop(); });
  timerThread = namedThread("wg-timers", [this] { timerLoop(); });
}

Result<uint16_t> Device::Impl::openBind(uint16_t port, std::vector<std::thread>& retired) {
  // The receivers of the old sockets see the new generation, or fail on the closed sockets, and end.
  ++bindGeneration;
  bind->close();
  for (auto& turn : rxTurns) turn->close();
  rxTurns.clear();
  std::move(receiverThreads.begin(), receiverThreads.end(), std::back_inserter(retired));
  receiverThreads.clear();
  std::unique_lock gate(receiveGate);
  return bind->open(port);
}

void Device::Impl::startReceivers() {
  uint64_t gen = bindGeneration;
  for (size_t i = 0; i < bind->receivers(); ++i) {
    auto turn = std::make_shared<Turn>();
    rxTurns.push_back(turn);
    for (size_t w = 0; w < workers; ++w)
      receiverThreads.push_back(namedThread("wg-receive", [this, i, gen, turn] { receiveLoop(i, gen, *turn); }));
  }
}

void Device::Impl::close() {
  {
    WriteLock lk(*this);
    if (state == State::Closed) return;
    state = State::Closed;
    stopping = true;
  }
  bind->close();
  for (auto& turn : rxTurns) turn->close();
  rxFree.close();
  queueCv.notify_all();
  kickTimer();
  for (auto& t : receiverThreads) t.join();
  receiverThreads.clear();
  if (handshakeThread.joinable()) handshakeThread.join();
  if (timerThread.joinable()) timerThread.join();
  tun->close();
  txTurn.close();
  txFree.close();
  for (auto& t : txThreads) t.join();
  txThreads.clear();
  txOrder.close();
  rxOrder.close();
  WriteLock lk(*this);
  while (!peers.empty()) removePeer(peers.back());
  self.clear();
  {
    std::lock_guard il(indexMu);
    indices.clear();
  }
  std::lock_guard ql(queueMu);
  queue.clear();
}

void Device::Impl::logError(std::string_view kind, std::string_view text) {
  if (stopping) return;
  auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lk(logMu);
    auto [it, fresh] = logged.try_emplace(std::string(kind), now);
    if (!fresh) {
      if (now - it->second < LogInterval) return;
      it->second = now;
    }
  }
  log->error(text);
}

// ---------------------------------------------------------------- indices

uint32_t Device::Impl::newIndex(const std::shared_ptr<Peer>& p, const std::shared_ptr<Keypair>& kp) {
  std::lock_guard lk(indexMu);
  for (;;) {
    uint32_t idx;
    randomBytes(reinterpret_cast<uint8_t*>(&idx), sizeof idx);
    if (idx == 0 || indices.contains(idx)) continue;
    indices.emplace(idx, IndexEntry{p, kp});
    return idx;
  }
}

void Device::Impl::setIndexKeypair(uint32_t index, const std::shared_ptr<Keypair>& kp) {
  std::lock_guard lk(indexMu);
  auto it = indices.find(index);
  if (it != indices.end()) it->second.keypair = kp;
}

void Device::Impl::dropIndex(uint32_t index) {
  if (!index) return;
  std::lock_guard lk(indexMu);
  indices.erase(index);
}

std::optional<Device::Impl::IndexEntry> Device::Impl::lookupIndex(uint32_t index) {
  std::lock_guard lk(indexMu);
  auto it = indices.find(index);
  if (it == indices.end()) return std::nullopt;
  return it->second;
}

void Device::Impl::dropKeypair(std::shared_ptr<Keypair>& kp) {
  if (!kp) return;
  dropIndex(kp->localIndex);
  kp.reset();
}

// ---------------------------------------------------------------- timers

void Device::Impl::kickTimer() {
  {
    std::lock_guard lk(timerMu);
    timerKicked = true;
  }
  timerCv.notify_one();
}

void Device::Impl::arm(TimePoint& slot, TimePoint when) {
  slot = when;
  if (when.time_since_epoch().count() < awaitedTicks.load()) kickTimer();
}

void Device::Impl::timerLoop() {
  while (!stopping) {
    awaitedTicks.store(std::numeric_limits<int64_t>::min());
    TimePoint next = Never;
    {
      ReadLock lk(*this);
      if (state == State::Up) next = runTimers(clock->now());
    }
    timerPasses.fetch_add(1, std::memory_order_relaxed);
    std::unique_lock tl(timerMu);
    awaitedTicks.store(next.time_since_epoch().count());
    if (!timerKicked && !stopping) {
      TimePoint cap = clock->now() + std::chrono::hours(1);
      clock->waitUntil(timerCv, tl, std::min(next, cap));
    }
    timerKicked = false;
  }
}

TimePoint Device::Impl::runTimers(TimePoint now) {
  const Timing& t = opt.timing;
  TimePoint next = Never;
  int maxAttempts = static_cast<int>(t.rekeyAttemptTime / t.rekeyTimeout);
  for (auto& sp : peers) {
    Peer& p = *sp;
    std::lock_guard lk(p.mu);
    if (p.retransmitAt <= now) {
      p.retransmitAt = Never;
      if (p.attempts >= maxAttempts) {
        // The peer did not answer for the whole attempt time: give up until there is new traffic.
        p.staged.clear();
        if (p.zeroAt == Never) p.zeroAt = now + 3 * t.rejectAfterTime;
      } else {
        ++p.attempts;
        initiateHandshake(p, true);
      }
    }
    if (p.keepaliveAt <= now) {
      p.keepaliveAt = Never;
      sendKeepalive(p);
    }
    if (p.newHandshakeAt <= now) {
      // We sent data and heard nothing back.
      p.newHandshakeAt = Never;
      initiateHandshake(p, false);
    }
    if (p.zeroAt <= now) {
      p.zeroAt = Never;
      zeroKeys(p);
    }
    if (p.persistentAt <= now) {
      p.persistentAt = Never;
      if (p.keepaliveInterval) sendKeepalive(p);
    }
    next = std::min({next, p.retransmitAt, p.keepaliveAt, p.newHandshakeAt, p.zeroAt, p.persistentAt});
  }
  return next;
}

void Device::Impl::zeroKeys(Peer& p) {
  dropKeypair(p.previous);
  dropKeypair(p.current);
  dropKeypair(p.next);
  if (p.hs.state == Handshake::State::InitiationCreated) dropIndex(p.hs.localIndex);
  Tai64n ts = p.hs.latestTimestamp;
  TimePoint last = p.hs.lastInitiationConsumed;
  p.hs.clear();
  p.hs.latestTimestamp = ts;
  p.hs.lastInitiationConsumed = last;
  p.prepared.reset();
  p.staged.clear();
}

// ---------------------------------------------------------------- sending

bool Device::Impl::usable(const std::shared_ptr<Keypair>& kp, TimePoint now) const {
  return kp && now - kp->created < opt.timing.rejectAfterTime &&
         kp->sendCounter.load(std::memory_order_relaxed) < opt.timing.rejectAfterMessages;
}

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
      start = b.pkts.size();
    }
    if (p) b.pkts.emplace_back(b.bufs[i].data(), addrs->length);
  }
  close();
}

std::optional<Device::Impl::TxBatch::Group> Device::Impl::prepareSend(Peer& p, std::span<const std::span<uint8_t>> pkts,
                                                                      TimePoint now) {
  std::lock_guard lk(p.mu);
  if (!p.endpoint) return std::nullopt;
  auto kp = p.current;
  if (!p.staged.empty() || !usable(kp, now)) {
    for (auto pkt : pkts) {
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
  g.keypair = std::move(kp);
  g.to = *p.endpoint;
  g.now = now;
  g.count = pkts.size();
  return g;
}

void Device::Impl::flushStaged(Peer& p) {
  if (p.staged.empty()) return;
  auto kp = p.current;
  TimePoint now = clock->now();
  if (!usable(kp, now) || !p.endpoint) {
    initiateHandshake(p, false);
    return;
  }
  std::deque<std::vector<uint8_t>> staged;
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

void Device::Impl::sendKeepalive(Peer& p) {
  if (p.staged.empty()) p.staged.emplace_back();
  flushStaged(p);
}

void Device::Impl::sent(Peer& p, TimePoint now, bool data) {
  const Timing& t = opt.timing;
  arm(p.keepaliveAt, Never);
  if (p.keepaliveInterval) arm(p.persistentAt, now + std::chrono::seconds(p.keepaliveInterval));
  if (data && p.newHandshakeAt == Never) arm(p.newHandshakeAt, now + t.keepaliveTimeout + t.rekeyTimeout);
}

bool Device::Impl::needsRekey(const Keypair& kp, TimePoint now, uint64_t counter) const {
  // The initiator of a session renews it before it wears out.
  const Timing& t = opt.timing;
  return kp.initiator && (now - kp.created >= t.rekeyAfterTime || counter >= t.rekeyAfterMessages);
}

std::optional<uint64_t> Device::Impl::sealInto(Keypair& kp, std::span<const std::span<const uint8_t>> pkts,
                                               std::vector<std::vector<uint8_t>>& out, size_t at,
                                               std::vector<std::span<const uint8_t>>& msgs) {
  const Timing& t = opt.timing;
  if (out.size() < at + pkts.size()) out.resize(at + pkts.size());
  std::optional<uint64_t> last;
  for (size_t i = 0; i < pkts.size(); ++i) {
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
    if (len) std::memcpy(b + TransportHeaderSize, pkts[i].data(), len);
    std::memset(b + TransportHeaderSize + len, 0, padded - len);
    crypto::seal(b + TransportHeaderSize, kp.sendKey.data(), counter, b + TransportHeaderSize, padded, {});
    msgs.emplace_back(buf);
  }
  return last;
}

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
  thread_local std::vector<std::vector<uint8_t>> out;
  thread_local std::vector<std::span<const uint8_t>> msgs;
  msgs.clear();
  auto last = sealInto(kp, pkts, out, 0, msgs);
  sendSealed(p, to, msgs);
  return last;
}

void Device::Impl::initiateHandshake(Peer& p, bool retransmit) {
  if (!self.present || !p.keys.staticSharedValid || !p.endpoint || state != State::Up) return;
  const Timing& t = opt.timing;
  TimePoint now = clock->now();
  if (!retransmit) {
    if (p.lastInitiationSent && now - *p.lastInitiationSent < t.rekeyTimeout) return;
    p.attempts = 0;
  }
  p.lastInitiationSent = now;
  if (p.hs.state == Handshake::State::InitiationCreated) dropIndex(p.hs.localIndex);
  uint32_t idx = newIndex(p.shared_from_this(), nullptr);
  uint8_t msg[InitiationSize];
  PreparedInitiation prepared = p.prepared ? std::move(*p.prepared) : prepareInitiation(self, p.keys);
  p.prepared.reset();
  createInitiation(msg, std::move(prepared), p.hs, idx, tai64n(clock->wallNow()));
  p.cookies.addMacs({msg, InitiationSize}, now, t.cookieRefreshTime);
  std::span<const uint8_t> one(msg, InitiationSize);
  sendTo(p, {&one, 1});
  uint32_t jitter;
  randomBytes(reinterpret_cast<uint8_t*>(&jitter), sizeof jitter);
  auto j = t.maxJitter.count() > 0 ? std::chrono::milliseconds(jitter % (t.maxJitter.count() + 1)) : t.maxJitter;
  arm(p.retransmitAt, now + t.rekeyTimeout + j);
  arm(p.keepaliveAt, Never);
  if (p.keepaliveInterval) arm(p.persistentAt, now + std::chrono::seconds(p.keepaliveInterval));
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
      if (state == State::Up) routeOutgoing(**b, *n);
    }
    bool sending = !(*b)->groups.empty();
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
      std::memset(pkt.data() + len, 0, padded - len);
      sealer->seal(pkt.data(), counter, pkt.data(), padded);
      b.msgs.emplace_back(msg, TransportHeaderSize + padded + TagSize);
    }
  }
}

void Device::Impl::sendBatch(TxBatch& b) {
  // Sealing and sending run outside the peer's lock, so receiving goes on meanwhile.
  ReadLock lk(*this);
  size_t at = 0;
  for (auto& g : b.groups) {
    sendSealed(*g.peer, g.to, std::span<const std::span<const uint8_t>>(b.msgs.data() + at, g.sealed));
    at += g.sealed;
    if (g.sealed && needsRekey(*g.keypair, g.now, g.counter + g.sealed - 1)) {
      std::lock_guard pl(g.peer->mu);
      initiateHandshake(*g.peer, false);
    }
  }
  b.groups.clear();
}

// ---------------------------------------------------------------- receiving

void Device::Impl::receiveLoop(size_t receiver, uint64_t generation, Turn& turn) {
  while (turn.take()) {
    auto b = rxFree.pop();
    if (!b) return;
    RxBatch& rb = **b;
    Result<size_t> n = 0;
    {
      std::shared_lock gate(receiveGate);
      if (stopping || bindGeneration != generation) {
        rxFree.push(*b);
        turn.close();
        return;
      }
      n = bind->receive(receiver, rb.dgrams);
    }
    if (!n) {
      if (!stopping && bindGeneration == generation) logError("receive", "receiving: " + n.error().text());
      rxFree.push(*b);
      turn.close();
      return;
    }
    rb.count = *n;
    bool transport = sortOutHandshakes(rb);
    if (transport) rxOrder.enter(*b);
    turn.give(*n >= Behind);
    if (!transport) {
      rxFree.push(*b);
      continue;
    }
    openBatch(rb);
    rxOrder.done(*b, [this](RxBatch* x) {
      writeBatch(*x);
      rxFree.push(x);
    });
  }
}

bool Device::Impl::sortOutHandshakes(RxBatch& rb) {
  bool transport = false;
  for (size_t i = 0; i < rb.count; ++i) {
    Datagram& d = rb.dgrams[i];
    if (d.size < 4) continue;
    const uint8_t* b = d.buf.data();
    if (b[1] || b[2] || b[3]) continue;
    if (b[0] == Transport) {
      transport = true;
      continue;
    }
    size_t want = b[0] == Initiation ? InitiationSize : b[0] == Response ? ResponseSize
                : b[0] == CookieReply ? CookieReplySize : 0;
    if (want && d.size == want && b[0] == Response && answersOurInitiation(d)) {
      // The answer we wait for, with no flood going on: handled here, a thread hand-off sooner.
      ReadLock lk(*this);
      if (state == State::Up) handleResponse(d.buf.first(d.size), d.from, false);
    } else if (want && d.size == want) {
      std::lock_guard ql(queueMu);
      if (queue.size() < QueueMax) {
        queue.push_back(Inbound{std::vector<uint8_t>(b, b + d.size), d.from});
        queueCv.notify_one();
      }
    }
    d.size = 0;  // the opener skips it
  }
  return transport;
}

bool Device::Impl::answersOurInitiation(const Datagram& d) {
  {
    std::lock_guard ql(queueMu);
    if (!queue.empty() || clock->now() < underLoadUntil) return false;
  }
  auto entry = lookupIndex(readLe32(d.buf.data() + 8));
  return entry && !entry->keypair;
}

void Device::Impl::openBatch(RxBatch& rb) {
  rb.writes.clear();
  rb.runs.clear();
  ReadLock lk(*this);
  if (state != State::Up) return;
  ReceiveRun run;
  Opener opener;
  for (size_t i = 0; i < rb.count; ++i) {
    Datagram& d = rb.dgrams[i];
    if (d.size >= TransportMinSize && d.buf[0] == Transport) handleTransport(d, rb, run, opener);
  }
  if (run.keypair) rb.runs.push_back(std::move(run));
}

void Device::Impl::writeBatch(RxBatch& b) {
  if (!b.runs.empty()) {
    // Peers learn of what arrived in the order it arrived.
    ReadLock lk(*this);
    if (state == State::Up)
      for (auto& run : b.runs) finishRun(run);
    b.runs.clear();
  }
  if (!b.writes.empty()) {
    if (auto s = tun->write(b.writes); !s) logError("tunwrite", "writing to the tunnel device: " + s.error().text());
    b.writes.clear();
  }
}

crypto::Aead& Device::Impl::Opener::of(const std::shared_ptr<Keypair>& k) {
  if (kp != k) {
    lease.reset();
    kp = k;
    lease.emplace(kp->openers.take(kp->receiveKey.data(), false));
  }
  return **lease;
}

void Device::Impl::handleTransport(Datagram& d, RxBatch& rb, ReceiveRun& run, Opener& opener) {
  const Timing& t = opt.timing;
  uint8_t* b = d.buf.data();
  std::shared_ptr<Keypair> kp;
  std::shared_ptr<Peer> peer;
  uint32_t index = readLe32(b + 4);
  if (run.keypair && run.keypair->localIndex == index) {
    kp = run.keypair;
    peer = run.peer;
  } else {
    auto entry = lookupIndex(index);
    if (!entry || !entry->keypair) return;
    kp = std::move(entry->keypair);
    peer = std::move(entry->peer);
  }
  uint64_t counter = readLe64(b + 8);
  if (clock->now() - kp->created >= t.rejectAfterTime || counter >= t.rejectAfterMessages) return;
  size_t len = d.size - TransportMinSize;
  uint8_t* plain = b + TransportHeaderSize;
  if (!opener.of(kp).open(plain, counter, plain, len)) return;
  {
    std::lock_guard rl(kp->replayMu);
    if (!kp->replay.accept(counter, t.rejectAfterMessages)) return;
  }
  if (run.keypair != kp) {
    if (run.keypair) rb.runs.push_back(std::move(run));
    run = ReceiveRun{peer, kp};
  }
  run.from = d.from;
  run.bytes += d.size;
  run.data |= len > 0;
  if (!len) return;  // keepalive
  auto addrs = packetAddrs(plain, len);
  if (!addrs || allowed.lookup(addrs->src) != peer.get()) return;
  rb.writes.emplace_back(plain, addrs->length);
}

void Device::Impl::finishRun(ReceiveRun& run) {
  const Timing& t = opt.timing;
  Peer& p = *run.peer;
  Keypair& kp = *run.keypair;
  TimePoint now = clock->now();
  std::lock_guard lk(p.mu);
  if (p.next.get() == &kp) {
    // The peer used the session we answered: it is confirmed.
    dropKeypair(p.previous);
    p.previous = std::move(p.current);
    p.current = std::move(p.next);
    p.lastHandshake = clock->wallNow();
    p.attempts = 0;
    arm(p.retransmitAt, Never);
    p.sentLastMinuteHandshake = false;
    flushStaged(p);
  }
  p.endpoint = run.from;
  p.rxBytes.fetch_add(run.bytes, std::memory_order_relaxed);
  arm(p.newHandshakeAt, Never);
  if (p.keepaliveInterval) arm(p.persistentAt, now + std::chrono::seconds(p.keepaliveInterval));
  if (run.data && p.keepaliveAt == Never) arm(p.keepaliveAt, now + t.keepaliveTimeout);
  if (p.current.get() == &kp && kp.initiator && !p.sentLastMinuteHandshake &&
      now - kp.created >= t.rejectAfterTime - t.keepaliveTimeout - t.rekeyTimeout) {
    p.sentLastMinuteHandshake = true;
    initiateHandshake(p, false);
  }
}

std::shared_ptr<Keypair> Device::Impl::newKeypair() const { return std::make_shared<Keypair>(); }

// ---------------------------------------------------------------- handshakes

void Device::Impl::handshakeLoop() {
  for (;;) {
    Inbound in;
    bool underLoad;
    {
      std::unique_lock ql(queueMu);
      queueCv.wait(ql, [&] { return stopping || !queue.empty(); });
      if (stopping) return;
      TimePoint now = clock->now();
      if (queue.size() >= opt.underLoadQueue) underLoadUntil = now + UnderLoadHold;
      underLoad = now < underLoadUntil;
      in = std::move(queue.front());
      queue.pop_front();
    }
    ReadLock lk(*this);
    if (state != State::Up) continue;
    std::span<uint8_t> msg(in.msg);
    switch (msg[0]) {
      case Initiation:
        handleInitiation(msg, in.src, underLoad);
        break;
      case Response:
        handleResponse(msg, in.src, underLoad);
        break;
      case CookieReply:
        handleCookieReply(msg);
        break;
    }
  }
}

void Device::Impl::handleInitiation(std::span<uint8_t> msg, const Endpoint& src, bool underLoad) {
  const Timing& t = opt.timing;
  if (!self.present || !checker.checkMac1(msg)) return;
  TimePoint now = clock->now();
  if (underLoad && !checker.checkMac2(msg, src, now, t.cookieRefreshTime)) {
    uint8_t reply[CookieReplySize];
    checker.createReply(reply, msg, readLe32(msg.data() + 4), src, now, t.cookieRefreshTime);
    std::span<const uint8_t> one(reply, CookieReplySize);
    (void)bind->send({&one, 1}, src);
    return;
  }
  std::shared_ptr<Peer> peer;
  auto c = consumeInitiation(msg.data(), self, [&](const PublicKey& pub) -> const SecretKey* {
    peer = findPeer(pub);
    return peer && peer->keys.staticSharedValid ? &peer->keys.staticShared : nullptr;
  });
  if (!c || !peer) return;
  Peer& p = *peer;
  std::lock_guard lk(p.mu);
  if (std::memcmp(c->timestamp.data(), p.hs.latestTimestamp.data(), 12) <= 0) return;  // replayed
  if (p.hs.lastInitiationConsumed != TimePoint{} && now - p.hs.lastInitiationConsumed < t.initiationMinInterval)
    return;  // flood
  if (p.hs.state == Handshake::State::InitiationCreated) dropIndex(p.hs.localIndex);
  p.hs.latestTimestamp = c->timestamp;
  p.hs.lastInitiationConsumed = now;
  p.hs.state = Handshake::State::InitiationConsumed;
  p.hs.chainKey = c->chainKey;
  p.hs.hash = c->hash;
  p.hs.remoteEphemeral = c->ephemeral;
  p.hs.remoteIndex = c->senderIndex;
  auto kp = newKeypair();
  uint32_t idx = newIndex(peer, kp);
  uint8_t resp[ResponseSize];
  if (!createResponse(resp, self, p.keys, p.hs, idx)) {
    dropIndex(idx);
    zeroKeys(p);
    return;
  }
  kp->remoteIndex = c->senderIndex;
  kp->localIndex = idx;
  kp->initiator = false;
  kp->created = now;
  deriveKeys(p.hs, false, kp->sendKey, kp->receiveKey);
  dropKeypair(p.next);
  p.next = kp;
  p.endpoint = src;
  p.rxBytes.fetch_add(msg.size(), std::memory_order_relaxed);
  p.cookies.addMacs({resp, ResponseSize}, now, t.cookieRefreshTime);
  std::span<const uint8_t> one(resp, ResponseSize);
  sendTo(p, {&one, 1});
  arm(p.zeroAt, now + 3 * t.rejectAfterTime);
  arm(p.newHandshakeAt, Never);
  arm(p.keepaliveAt, Never);
  if (p.keepaliveInterval) arm(p.persistentAt, now + std::chrono::seconds(p.keepaliveInterval));
}

void Device::Impl::handleResponse(std::span<uint8_t> msg, const Endpoint& src, bool underLoad) {
  const Timing& t = opt.timing;
  if (!self.present || !checker.checkMac1(msg)) return;
  TimePoint now = clock->now();
  if (underLoad && !checker.checkMac2(msg, src, now, t.cookieRefreshTime)) {
    uint8_t reply[CookieReplySize];
    checker.createReply(reply, msg, readLe32(msg.data() + 4), src, now, t.cookieRefreshTime);
    std::span<const uint8_t> one(reply, CookieReplySize);
    (void)bind->send({&one, 1}, src);
    return;
  }
  uint32_t receiver = readLe32(msg.data() + 8);
  auto entry = lookupIndex(receiver);
  if (!entry || entry->keypair) return;
  Peer& p = *entry->peer;
  std::lock_guard lk(p.mu);
  if (p.hs.state != Handshake::State::InitiationCreated || p.hs.localIndex != receiver) return;
  if (!consumeResponse(msg.data(), self, p.keys, p.hs)) return;
  auto kp = newKeypair();
  kp->localIndex = receiver;
  kp->remoteIndex = p.hs.remoteIndex;
  kp->initiator = true;
  kp->created = now;
  deriveKeys(p.hs, true, kp->sendKey, kp->receiveKey);
  setIndexKeypair(receiver, kp);
  if (p.next) {
    dropKeypair(p.previous);
    dropKeypair(p.current);
    p.previous = std::move(p.next);
  } else {
    dropKeypair(p.previous);
    p.previous = std::move(p.current);
  }
  p.current = kp;
  p.lastHandshake = clock->wallNow();
  p.attempts = 0;
  p.sentLastMinuteHandshake = false;
  p.endpoint = src;
  p.rxBytes.fetch_add(msg.size(), std::memory_order_relaxed);
  arm(p.retransmitAt, Never);
  arm(p.zeroAt, now + 3 * t.rejectAfterTime);
  arm(p.newHandshakeAt, Never);
  if (p.keepaliveInterval) arm(p.persistentAt, now + std::chrono::seconds(p.keepaliveInterval));
  // Confirm the session to the responder at once, with data if some waits.
  sendKeepalive(p);
}

void Device::Impl::handleCookieReply(std::span<uint8_t> msg) {
  auto entry = lookupIndex(readLe32(msg.data() + 4));
  if (!entry) return;
  entry->peer->cookies.consumeReply(msg.data(), clock->now());
}

}  // namespace tormel::wireguard
