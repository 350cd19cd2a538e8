#include <pthread.h>

#include <algorithm>
#include <cstring>

#include "wireguard/device_impl.h"

namespace tormel::wireguard {

const Error ErrDeviceClosed = Error::sentinel("device closed");

int ipcErrno(const Error& e) {
  if (auto* p = e.find<IpcError>()) return p->errnoValue;
  return e ? -5 : 0;  // EIO
}

namespace {
constexpr size_t Batch = 64;

// Names the threads in process listings and profiles.
void nameThread(const char* name) { pthread_setname_np(pthread_self(), name); }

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
  WriteLock lk(*this);
  if (state == State::Closed) return fail(ErrDeviceClosed);
  if (state == State::Up) return ok();
  ++bindGeneration;
  auto port = bind->open(listenPort);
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
  if (!workersStarted) {
    workersStarted = true;
    size_t txCap = std::max<size_t>(mtu, 1500) + 64;
    for (size_t i = 0; i < TxBatches; ++i) {
      auto b = std::make_unique<TxBatch>();
      b->storage.assign(Batch, std::vector<uint8_t>(txCap));
      for (auto& st : b->storage) b->bufs.emplace_back(st);
      b->sizes.resize(Batch);
      txFree.push(std::move(b));
    }
    // Datagrams bigger than this are dropped: room for a peer whose MTU is up to 1500.
    size_t rxCap = std::max<size_t>(mtu, 1500) + 128;
    for (size_t i = 0; i < RxBatches; ++i) {
      auto b = std::make_unique<RxBatch>();
      b->storage.assign(Batch, std::vector<uint8_t>(rxCap));
      b->dgrams.resize(Batch);
      for (size_t j = 0; j < Batch; ++j) b->dgrams[j].buf = b->storage[j];
      rxFree.push(std::move(b));
    }
    auto start = [this](const char* name, void (Impl::*loop)()) {
      return std::thread([this, name, loop] {
        nameThread(name);
        (this->*loop)();
      });
    };
    tunThread = start("wg-tun-read", &Impl::tunLoop);
    sealThread = start("wg-seal", &Impl::sealLoop);
    sendThread = start("wg-udp-send", &Impl::sendLoop);
    openThread = start("wg-open", &Impl::openLoop);
    writeThread = start("wg-tun-write", &Impl::writeLoop);
    handshakeThread = start("wg-handshake", &Impl::handshakeLoop);
    timerThread = start("wg-timers", &Impl::timerLoop);
  }
  for (auto& p : peers) {
    std::lock_guard pl(p->mu);
    if (p->keepaliveInterval) sendKeepalive(*p);
  }
  return ok();
}

void Device::Impl::startReceivers() {
  uint64_t gen = bindGeneration;
  for (size_t i = 0; i < bind->receivers(); ++i)
    receiverThreads.emplace_back([this, i, gen] {
      nameThread("wg-udp-recv");
      receiveLoop(i, gen);
    });
}

void Device::Impl::close() {
  {
    WriteLock lk(*this);
    if (state == State::Closed) return;
    state = State::Closed;
    stopping = true;
  }
  bind->close();
  queueCv.notify_all();
  kickTimer();
  for (auto& t : receiverThreads) t.join();
  receiverThreads.clear();
  if (handshakeThread.joinable()) handshakeThread.join();
  if (timerThread.joinable()) timerThread.join();
  tun->close();
  if (tunThread.joinable()) tunThread.join();
  for (auto* q : {&txFree, &txSeal, &txSend}) q->close();
  for (auto* q : {&rxFree, &rxOpen, &rxWrite}) q->close();
  for (auto* t : {&sealThread, &sendThread, &openThread, &writeThread})
    if (t->joinable()) t->join();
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
    std::span<const std::span<const uint8_t>> pkts(b.pkts.data() + start, b.pkts.size() - start);
    auto ready = prepareSend(*run, pkts, now);
    if (!ready) {
      b.pkts.resize(start);  // staged (copied) or dropped
      return;
    }
    b.groups.push_back({run->shared_from_this(), std::move(ready->first), ready->second, now, start, pkts.size()});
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

std::optional<std::pair<std::shared_ptr<Keypair>, Endpoint>> Device::Impl::prepareSend(
    Peer& p, std::span<const std::span<const uint8_t>> pkts, TimePoint now) {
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
  return std::pair{std::move(kp), *p.endpoint};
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
  createInitiation(msg, self, p.keys, p.hs, idx, tai64n(clock->wallNow()));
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

void Device::Impl::tunLoop() {
  while (!stopping) {
    auto b = txFree.pop();
    if (!b) return;
    auto n = tun->read((*b)->bufs, (*b)->sizes);
    if (!n) {
      if (!stopping) logError("tun", "reading the tunnel device: " + n.error().text());
      return;
    }
    {
      ReadLock lk(*this);
      if (state == State::Up) routeOutgoing(**b, *n);
    }
    if ((*b)->groups.empty()) {
      txFree.push(std::move(*b));
      continue;
    }
    if (!txSeal.push(std::move(*b))) return;
  }
}

void Device::Impl::sealLoop() {
  while (auto b = txSeal.pop()) {
    TxBatch& tb = **b;
    tb.msgs.clear();
    for (auto& g : tb.groups) {
      std::span<const std::span<const uint8_t>> pkts(tb.pkts.data() + g.first, g.count);
      g.msgFirst = tb.msgs.size();
      g.last = sealInto(*g.keypair, pkts, tb.sealed, g.first, tb.msgs);
      g.msgCount = tb.msgs.size() - g.msgFirst;
    }
    if (!txSend.push(std::move(*b))) return;
  }
}

void Device::Impl::sendLoop() {
  while (auto b = txSend.pop()) {
    TxBatch& tb = **b;
    {
      // Sealing and sending run outside the peer's lock, so receiving goes on meanwhile.
      ReadLock lk(*this);
      for (auto& g : tb.groups) {
        sendSealed(*g.peer, g.to, std::span<const std::span<const uint8_t>>(tb.msgs.data() + g.msgFirst, g.msgCount));
        if (g.last && needsRekey(*g.keypair, g.now, *g.last)) {
          std::lock_guard pl(g.peer->mu);
          initiateHandshake(*g.peer, false);
        }
      }
      tb.groups.clear();
    }
    if (!txFree.push(std::move(*b))) return;
  }
}

// ---------------------------------------------------------------- receiving

void Device::Impl::receiveLoop(size_t receiver, uint64_t generation) {
  while (!stopping && bindGeneration == generation) {
    auto batch = rxFree.pop();
    if (!batch) return;
    auto n = bind->receive(receiver, (*batch)->dgrams);
    if (!n) {
      if (!stopping && bindGeneration == generation) logError("receive", "receiving: " + n.error().text());
      rxFree.push(std::move(*batch));
      return;
    }
    (*batch)->count = *n;
    if (!rxOpen.push(std::move(*batch))) return;
  }
}

void Device::Impl::openLoop() {
  while (auto batch = rxOpen.pop()) {
    RxBatch& rb = **batch;
    rb.writes.clear();
    openBatch(rb);
    if (rb.writes.empty()) {
      if (!rxFree.push(std::move(*batch))) return;
    } else if (!rxWrite.push(std::move(*batch))) {
      return;
    }
  }
}

void Device::Impl::openBatch(RxBatch& rb) {
  ReadLock lk(*this);
  if (state != State::Up) return;
  ReceiveRun run;
  for (size_t i = 0; i < rb.count; ++i) {
    Datagram& d = rb.dgrams[i];
    if (d.size < 4) continue;
    const uint8_t* b = d.buf.data();
    if (b[1] || b[2] || b[3]) continue;
    switch (b[0]) {
      case Transport:
        if (d.size >= TransportMinSize) handleTransport(d, rb.writes, run);
        break;
      case Initiation:
      case Response:
      case CookieReply: {
        size_t want = b[0] == Initiation ? InitiationSize : b[0] == Response ? ResponseSize : CookieReplySize;
        if (d.size != want) break;
        std::lock_guard ql(queueMu);
        if (queue.size() >= QueueMax) break;
        queue.push_back(Inbound{std::vector<uint8_t>(b, b + d.size), d.from});
        queueCv.notify_one();
        break;
      }
      default:
        break;
    }
  }
  finishRun(run);
}

void Device::Impl::writeLoop() {
  while (auto b = rxWrite.pop()) {
    if (auto s = tun->write((*b)->writes); !s) logError("tunwrite", "writing to the tunnel device: " + s.error().text());
    (*b)->writes.clear();
    if (!rxFree.push(std::move(*b))) return;
  }
}

void Device::Impl::handleTransport(Datagram& d, std::vector<std::span<const uint8_t>>& writes, ReceiveRun& run) {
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
  if (!crypto::open(plain, kp->receiveKey.data(), counter, plain, len, {})) return;
  {
    std::lock_guard rl(kp->replayMu);
    if (!kp->replay.accept(counter, t.rejectAfterMessages)) return;
  }
  if (run.keypair != kp) {
    finishRun(run);
    run.keypair = kp;
    run.peer = peer;
  }
  run.from = d.from;
  run.bytes += d.size;
  run.data |= len > 0;
  if (!len) return;  // keepalive
  auto addrs = packetAddrs(plain, len);
  if (!addrs || allowed.lookup(addrs->src) != peer.get()) return;
  writes.emplace_back(plain, addrs->length);
}

void Device::Impl::finishRun(ReceiveRun& run) {
  if (!run.keypair) return;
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
  run = ReceiveRun{};
}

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
  auto kp = std::make_shared<Keypair>();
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
  auto kp = std::make_shared<Keypair>();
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
