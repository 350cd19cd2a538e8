// Watching a connection: traffic figures, staleness, reconnecting with a countdown, exit switches,
// and signing the receipt of every new session.
#include <algorithm>

#include "base/log.h"
#include "base/timefmt.h"
#include "engine/flow.h"
#include "engine/ticker.h"
#include "receipt/receipt.h"

namespace tormel::engine {

namespace {

using namespace std::chrono_literals;

struct ReceiptSigned {
  std::string sessionId;
};
constexpr auto wireFields(json::Of<ReceiptSigned>) {
  return std::tuple{json::field("sessionId", &ReceiptSigned::sessionId)};
}

// Whole seconds left, counted up (0.2 s shows as 1); 0 once the time is up.
int64_t secondsLeft(SteadyClock::duration remaining) {
  if (remaining <= SteadyClock::duration::zero()) return 0;
  return std::chrono::ceil<std::chrono::seconds>(remaining).count();
}

}  // namespace

// Doubles the base once for each attempt after the first, up to the maximum: with a base of 1 s
// and a maximum of 30 s, attempts 1 to 6 wait 1, 2, 4, 8, 16 and 30 s. Doubling stops at the
// maximum, so a high attempt number does not keep multiplying.
Duration backoffDelay(const Timing& t, int64_t attempt) {
  Duration d = t.backoffBase;
  for (int64_t i = 1; i < attempt && d < t.backoffMax && d.count() > 0; ++i) d *= 2;
  return std::min(d, t.backoffMax);
}

void ConnectFlow::monitor(const Context& ctx, const FlowArgs& f) {
  Ticker stat(*clock_, timing_.monitor), sw(*clock_, timing_.switchCheck);
  for (;;) {
    if (!waitForEither(*clock_, ctx, stat.next(), sw.next())) return;
    auto now = clock_->now();
    // When both tickers are due, the switch check goes first. The figures' tick is not taken, so
    // it is left for the next pass.
    if (sw.due(now)) {
      sw.take(now);
      checkSwitch(ctx);
      continue;
    }
    if (!stat.due(now)) continue;
    stat.take(now);

    auto figures = f.driver->stats();
    const int64_t connectedAt = pub_.read([](const State& s) { return s.connectedAt; });
    // Staleness counts from the later of the connection time and the last handshake. With a limit
    // of 30 s, a connection made at 12:00:00 whose driver still reports a handshake from 11:59:50
    // is stale only after 12:00:30.
    SysTime ref = fromUnixMillis(connectedAt);
    if (figures && figures->lastHandshake > ref) ref = figures->lastHandshake;
    bool stale = !figures || clock_->wallNow() - ref > timing_.stale;
    if (!stale) {
      Stats s{figures->rxBytes, figures->txBytes, figures->latencyMs};
      pub_.updateWhile(ctx, [&](State& st) { st.stats = s; });
      continue;
    }
    if (!reconnect(ctx, f)) return;
  }
}

// Alternates a countdown with an attempt to connect, with no limit on attempts. True means
// connected again and monitor() goes on; false means the flow is over, by cancellation or because
// the attempt was blocked.
bool ConnectFlow::reconnect(const Context& ctx, const FlowArgs& f) {
  f.driver->lost();
  for (int64_t n = 1;; ++n) {
    const Duration delay = backoffDelay(timing_, n);
    // A delay of zero or less never comes: the countdown then waits for the flow to end.
    const std::optional<SteadyClock::time_point> deadline =
        delay.count() > 0 ? std::optional(clock_->now() + delay) : std::nullopt;
    // Publishes the time left at least once a second: 2.5 s shows as 3, 2, 1, then 0. The
    // "offline" event is sent once per attempt, after the state, so whoever receives it finds the
    // state already offline.
    for (bool firstPass = true;; firstPass = false) {
      const auto remaining = deadline ? *deadline - clock_->now() : SteadyClock::duration::zero();
      const Offline off{n, secondsLeft(remaining)};
      const Ref<Offline> ref = share(off);
      if (!pub_.updateWhile(ctx, [&](State& s) {
            s.status = kOffline;
            s.offline = ref;
            s.stats = Stats{};
          }))
        return false;
      if (firstPass) emit("offline", off);
      if (!deadline) {
        ctx.wait();
        return false;
      }
      if (remaining <= SteadyClock::duration::zero()) break;
      if (clock_->waitFor(ctx, std::min<SteadyClock::duration>(remaining, 1s))) return false;
    }
    teardownSession();
    Attempt a = establish(ctx, f, false);
    switch (a.outcome) {
      case outcomeConnected:
        return true;
      case outcomeBlocked:
      case outcomeCancelled:
        return false;
      case outcomeProvisionFailed:
      case outcomeFailed:
        break;
    }
  }
}

void ConnectFlow::checkSwitch(const Context& ctx) {
  auto [sid, current] = pub_.read([](const State& s) { return std::pair{s.sessionId, s.exit}; });
  if (sid.empty() || !current) return;
  auto p = service_->connectStatus(ctx, sid);
  // A failed request counts as no change; the next switch check asks again.
  if (!p || !p->exit || p->exit->id == current->id) return;

  const std::string newId = p->sessionID.empty() ? sid : p->sessionID;
  const backend::Exit to = *p->exit;
  last_.rememberExit(LastSession{newId, unixMillis(clock_->wallNow()), to});
  const SwitchInfo info{*current, to, p->switchMs, p->lostPackets, unixMillis(clock_->wallNow())};
  const Ref<SwitchInfo> infoRef = share(info);
  const Ref<backend::Exit> toRef = share(to);
  pub_.updateWhile(ctx, [&](State& s) {
    s.sessionId = newId;
    s.exit = toRef;
    // Without a gateway there is nothing to build a route from, so the previous one stays.
    if (s.gateway) s.route = share(buildRoute(s.publicIp, *s.gateway, to));
    s.switchInfo = infoRef;
  });
  emit("relay_switched", info);
  startReceiptSigning(newId);
}

// Runs under bg_, not the flow's context, so the end of a connection does not in itself cancel its
// signing.
void ConnectFlow::startReceiptSigning(const std::string& sessionID) {
  tasks_.spawn("reçu", [this, sessionID] { signReceipt(bg_, sessionID); });
}

void ConnectFlow::signReceipt(const Context& ctx, const std::string& sessionID) {
  const receipt::Signer& signer = *identity_;
  // Up to five attempts with four waits between them. Each starts again from fetching the receipt,
  // whichever step failed, and the fifth failure ends the task with a log line and no event.
  for (int attempt = 1; attempt <= 5; ++attempt) {
    Error err;
    if (auto r = service_->receipt(ctx, sessionID); !r) {
      err = r.error();
    } else if (auto sig = receipt::sign(signer, r->canonical); !sig) {
      err = sig.error();
    } else if (auto st = service_->signReceipt(ctx, sessionID, *sig); !st) {
      err = st.error();
    }
    if (!err) {
      emit("receipt_signed", ReceiptSigned{sessionID});
      return;
    }
    logf("signature du reçu : %v", err);
    if (attempt < 5 && clock_->waitFor(ctx, timing_.receiptRetry)) return;  // the engine is going away
  }
}

}  // namespace tormel::engine
