// The peers' timers: handshake retries, keepalives, rekeys and the zeroing of stale keys, on one thread.
#include <algorithm>
#include <limits>

#include "wireguard/device_impl.h"

namespace tormel::wireguard {

void Device::Impl::kickTimer() {
  {
    std::lock_guard lk(timerMu);
    // Set under timerMu, so a kick that comes during a pass is not lost: timerLoop sees the flag
    // before it waits.
    timerKicked = true;
  }
  timerCv.notify_one();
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
    // Cleared however the wait ended, because the next pass goes through the peers again anyway.
    timerKicked = false;
  }
}

// Fires what is due and returns the earliest deadline left, or Never. The caller holds the
// device's read lock.
TimePoint Device::Impl::runTimers(TimePoint now) {
  const Timing& t = opt.timing;
  TimePoint next = Never;
  // With the protocol's usual 90 and 5 seconds this makes 18 attempts.
  int maxAttempts = static_cast<int>(t.rekeyAttemptTime / t.rekeyTimeout);
  for (auto& sp : peers) {
    Peer& p = *sp;
    std::lock_guard lk(p.mu);
    if (p.retransmitAt <= now) {
      // Cleared before acting, here and for the timers below: the action may arm the same timer
      // again, and clearing afterwards would erase the new deadline.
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
      // The interval may have been set to 0 after the timer was armed.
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
  // Has to come before hs.clear(), while the state and index of the unfinished handshake can still
  // be read.
  if (p.hs.state == Handshake::State::InitiationCreated) dropIndex(p.hs.localIndex);
  Tai64n ts = p.hs.latestTimestamp;
  TimePoint last = p.hs.lastInitiationConsumed;
  p.hs.clear();
  // The last timestamp outlives the keys, or an old recorded initiation could be accepted again.
  p.hs.latestTimestamp = ts;
  p.hs.lastInitiationConsumed = last;
  p.prepared.reset();
  p.staged.clear();
}

}  // namespace tormel::wireguard
