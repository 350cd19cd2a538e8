// Receiving: threads take turns reading a batch of datagrams, hand its handshake messages on, open its transport
// messages, and pass batches on in order to the peers' state and the tunnel device.
#include "wireguard/device_impl.h"

namespace tormel::wireguard {
namespace {
constexpr size_t QueueMax = 4096;  // handshake messages waiting for the handshake thread
}  // namespace

// Holding the turn makes a thread the one reader; it keeps the turn until its batch has its place
// in rxOrder, then opens the batch while another thread reads. The generation ties the thread to
// the bind it was started for, so it ends once bindGeneration moves on.
void Device::Impl::receiveLoop(size_t receiver, uint64_t generation, Turn& turn) {
  while (turn.take()) {
    auto b = rxFree.pop();
    if (!b) return;
    RxBatch& rb = **b;
    Result<size_t> n = 0;
    {
      // Checked and received under one hold of the gate: whoever takes the gate exclusively waits
      // until no thread is inside bind->receive.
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
    // The place in the order must be taken before the turn is given up; otherwise a later batch
    // could enter first and overtake this one.
    if (transport) rxOrder.enter(*b);
    turn.give(*n >= Behind);
    if (!transport) {
      rxFree.push(*b);
      continue;
    }
    openBatch(rb);
    // Once the batch is back in rxFree another thread may refill it, so rb must not be touched
    // after this call.
    rxOrder.done(*b, [this](RxBatch* x) {
      writeBatch(*x);
      rxFree.push(x);
    });
  }
}

// Returns whether the batch holds a transport message. Without one, receiveLoop recycles the batch
// without giving it a place in the order.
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
    // An unknown type gives 0 and is dropped below, as is a handshake message whose size is not
    // exactly the one for its type.
    size_t want = b[0] == Initiation ? InitiationSize : b[0] == Response ? ResponseSize
                : b[0] == CookieReply ? CookieReplySize : 0;
    if (want && d.size == want && b[0] == Response && answersOurInitiation(d)) {
      // The answer we wait for, with no flood going on: handled here, a thread hand-off sooner.
      ReadLock lk(*this);
      if (state == State::Up) handleResponse(d.buf.first(d.size), d.from, false);
    } else if (want && d.size == want) {
      std::lock_guard ql(queueMu);
      // When the queue is full the new message is dropped. The bytes are copied because the
      // batch's buffers are reused for later reads.
      if (queue.size() < QueueMax) {
        queue.push_back(Inbound{std::vector<uint8_t>(b, b + d.size), d.from});
        queueCv.notify_one();
      }
    }
    d.size = 0;  // the opener skips it
  }
  return transport;
}

// True when the response's receiver index, at offset 8, belongs to a handshake that has no keypair
// yet. Callers check the size first, since this reads up to byte 12. Waiting messages or a recent
// overload make it false, which sends the response through the queue like the others.
bool Device::Impl::answersOurInitiation(const Datagram& d) {
  {
    std::lock_guard ql(queueMu);
    if (!queue.empty() || clock->now() < underLoadUntil) return false;
  }
  auto entry = lookupIndex(readLe32(d.buf.data() + 8));
  return entry && !entry->keypair;
}

// Leaves the batch's plaintext in rb.writes and what each peer must learn in rb.runs. If the
// device is not up both stay empty, so writeBatch has nothing to do.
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
  // handleTransport stores a run when the next one starts, so the last one is still open here.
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
    // The spans point into the batch's own buffers, which are about to be reused.
    b.writes.clear();
  }
}

crypto::Aead& Device::Impl::Opener::of(const std::shared_ptr<Keypair>& k) {
  if (kp != k) {
    // The lease came from the old keypair's pool, so it goes back before kp lets go of what may be
    // the last reference to that keypair.
    lease.reset();
    kp = k;
    lease.emplace(kp->openers.take(kp->receiveKey.data(), false));
  }
  return **lease;
}

// Decrypts one message in place and adds it to the current run. Nothing is recorded about the peer
// until the message has been authenticated and its counter accepted.
void Device::Impl::handleTransport(Datagram& d, RxBatch& rb, ReceiveRun& run, Opener& opener) {
  const Timing& t = opt.timing;
  uint8_t* b = d.buf.data();
  std::shared_ptr<Keypair> kp;
  std::shared_ptr<Peer> peer;
  uint32_t index = readLe32(b + 4);
  // Neighbouring datagrams often share a session, and this spares them the index lookup.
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
    // The replay window moves after authentication; otherwise a forged message with a high counter
    // could make it refuse genuine ones. The lock is needed because several threads may open
    // batches of the same session.
    std::lock_guard rl(kp->replayMu);
    if (!kp->replay.accept(counter, t.rejectAfterMessages)) return;
  }
  // Messages for sessions A, A, B, A make three runs: A with two, then B, then A again.
  if (run.keypair != kp) {
    if (run.keypair) rb.runs.push_back(std::move(run));
    run = ReceiveRun{peer, kp};
  }
  run.from = d.from;
  run.bytes += d.size;
  run.data |= len > 0;
  if (!len) return;  // keepalive
  auto addrs = packetAddrs(plain, len);
  // The inner source address must route to the peer that sent the packet. A packet that fails here
  // still counts in the run, as it was authentic.
  if (!addrs || allowed.lookup(addrs->src) != peer.get()) return;
  // The packet's own length is used instead of len, which leaves off the sender's padding.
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
    // The old session is kept as previous, so that datagrams sealed with it and still under way
    // can be opened.
    p.previous = std::move(p.current);
    p.current = std::move(p.next);
    p.lastHandshake = clock->wallNow();
    p.attempts = 0;
    arm(p.retransmitAt, Never);
    p.sentLastMinuteHandshake = false;
    // Must follow the move above, because flushStaged seals with p.current.
    flushStaged(p);
  }
  p.endpoint = run.from;
  p.rxBytes.fetch_add(run.bytes, std::memory_order_relaxed);
  arm(p.newHandshakeAt, Never);
  if (p.keepaliveInterval) arm(p.persistentAt, now + std::chrono::seconds(p.keepaliveInterval));
  // An armed deadline is left alone, so a steady stream of data cannot keep putting the keepalive
  // off. Sending anything disarms it in sent().
  if (run.data && p.keepaliveAt == Never) arm(p.keepaliveAt, now + t.keepaliveTimeout);
  // Last chance for the initiator to renew a session while it still receives. With the protocol's
  // usual 180, 10 and 5 seconds this starts at an age of 165 seconds, and the flag limits it to
  // one try per session.
  if (p.current.get() == &kp && kp.initiator && !p.sentLastMinuteHandshake &&
      now - kp.created >= t.rejectAfterTime - t.keepaliveTimeout - t.rekeyTimeout) {
    p.sentLastMinuteHandshake = true;
    initiateHandshake(p, false);
  }
}

}  // namespace tormel::wireguard
