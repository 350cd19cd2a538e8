// Handshakes: starting ours, and answering the messages the receivers hand to the handshake thread.
#include <cstring>

#include "wireguard/device_impl.h"

namespace tormel::wireguard {
namespace {
// A session takes one round trip: initiateHandshake registers an index without a keypair and
// sends, the other side's handleInitiation answers and parks its session in next, and
// handleResponse turns the index into the current session. A single loop pops queued messages
// oldest first and runs their handlers under the shared device lock. The initiation and response
// handlers lock the peer themselves, whereas initiateHandshake expects its mutex held. Both check
// mac1 first and, under load, a cookie, before any handshake state changes.
constexpr auto UnderLoadHold = std::chrono::seconds(1);
}  // namespace

void Device::Impl::initiateHandshake(Peer& p, bool retransmit) {
  if (!self.present || !p.keys.staticSharedValid || !p.endpoint || state != State::Up) return;
  const Timing& t = opt.timing;
  TimePoint now = clock->now();
  if (!retransmit) {
    // A retransmit skips this limit and also the reset below, so attempts keeps counting across
    // the retries of one handshake.
    if (p.lastInitiationSent && now - *p.lastInitiationSent < t.rekeyTimeout) return;
    p.attempts = 0;
  }
  p.lastInitiationSent = now;
  // A peer has one initiation outstanding at a time; with its index gone, a late response to the
  // old one finds no entry in handleResponse.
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
  // The modulus is one more than the maximum so that the maximum itself can occur: with maxJitter
  // at 333, a draw of 1000 gives 1000 % 334 = 332.
  auto j = t.maxJitter.count() > 0 ? std::chrono::milliseconds(jitter % (t.maxJitter.count() + 1)) : t.maxJitter;
  arm(p.retransmitAt, now + t.rekeyTimeout + j);
  arm(p.keepaliveAt, Never);
  if (p.keepaliveInterval) arm(p.persistentAt, now + std::chrono::seconds(p.keepaliveInterval));
}

void Device::Impl::handshakeLoop() {
  for (;;) {
    Inbound in;
    bool underLoad;
    {
      std::unique_lock ql(queueMu);
      queueCv.wait(ql, [&] { return stopping || !queue.empty(); });
      if (stopping) return;
      TimePoint now = clock->now();
      // The size still includes the message about to be popped, so a limit of 0 makes every
      // message count as load. Each long queue extends the hold, which keeps the state from
      // flickering as the queue drains.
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

bool Device::Impl::hasCookie(std::span<uint8_t> msg, const Endpoint& src, TimePoint now) {
  const Timing& t = opt.timing;
  if (checker.checkMac2(msg, src, now, t.cookieRefreshTime)) return true;
  uint8_t reply[CookieReplySize];
  checker.createReply(reply, msg, readLe32(msg.data() + 4), src, now, t.cookieRefreshTime);
  std::span<const uint8_t> one(reply, CookieReplySize);
  (void)bind->send({&one, 1}, src);
  return false;
}

void Device::Impl::handleInitiation(std::span<uint8_t> msg, const Endpoint& src, bool underLoad) {
  const Timing& t = opt.timing;
  if (!self.present || !checker.checkMac1(msg)) return;
  TimePoint now = clock->now();
  if (underLoad && !hasCookie(msg, src, now)) return;
  std::shared_ptr<Peer> peer;
  auto c = consumeInitiation(msg.data(), self, [&](const PublicKey& pub) -> const SecretKey* {
    // The returned pointer leads into the peer's keys, which stay put because the caller holds mu
    // shared and they change only under the exclusive lock.
    peer = findPeer(pub);
    return peer && peer->keys.staticSharedValid ? &peer->keys.staticShared : nullptr;
  });
  if (!c || !peer) return;
  Peer& p = *peer;
  std::lock_guard lk(p.mu);
  // TAI64N is big-endian, so byte order is time order; an equal timestamp is refused too.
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
    // Neither kp nor the peer records idx yet, so zeroKeys could not find it.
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
  // The session waits in next, leaving current usable until the initiator confirms the new one.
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
  if (underLoad && !hasCookie(msg, src, now)) return;
  uint32_t receiver = readLe32(msg.data() + 8);
  auto entry = lookupIndex(receiver);
  // An entry that already has a keypair was answered before, so a duplicate response ends here.
  if (!entry || entry->keypair) return;
  Peer& p = *entry->peer;
  std::lock_guard lk(p.mu);
  // The lookup ran before p.mu was taken; meanwhile another handshake may have replaced this one.
  if (p.hs.state != Handshake::State::InitiationCreated || p.hs.localIndex != receiver) return;
  if (!consumeResponse(msg.data(), self, p.keys, p.hs)) return;
  auto kp = newKeypair();
  kp->localIndex = receiver;
  kp->remoteIndex = p.hs.remoteIndex;
  kp->initiator = true;
  kp->created = now;
  deriveKeys(p.hs, true, kp->sendKey, kp->receiveKey);
  setIndexKeypair(receiver, kp);
  // With sessions A previous, B current and C next, a new D leaves C previous and D current;
  // without C, B becomes previous. Dropping also frees the index of each session that goes.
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

std::shared_ptr<Keypair> Device::Impl::newKeypair() const { return std::make_shared<Keypair>(); }

}  // namespace tormel::wireguard
