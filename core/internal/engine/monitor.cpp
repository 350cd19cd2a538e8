// Watching a connection: traffic figures, staleness, reconnecting with a countdown, exit switches,
// and signing the receipt of every new session.
#include <algorithm>

#include "base/log.h"
#include "base/timefmt.h"
#include "engine/engine.h"
#include "engine/ticker.h"
#include "receipt/receipt.h"

namespace tormel::engine {

namespace {

using namespace std::chrono_literals;

struct ReceiptSigned {
  std::string sessionId;
};
void toJson(json::Writer& w, const ReceiptSigned& v) {
  w.object([&] { w.field("sessionId", v.sessionId); });
}

// The device identity as the receipt package's signer.
class IdentitySigner : public receipt::Signer {
 public:
  explicit IdentitySigner(const keys::Identity& id) : id_(id) {}
  Result<crypto::Sig64> Sign(std::span<const uint8_t> message) const override { return id_.Sign(message); }

 private:
  const keys::Identity& id_;
};

// Whole seconds left, counted up (0.2 s shows as 1); 0 once the time is up.
int64_t secondsLeft(SteadyClock::duration remaining) {
  if (remaining <= SteadyClock::duration::zero()) return 0;
  return std::chrono::ceil<std::chrono::seconds>(remaining).count();
}

}  // namespace

Duration backoffDelay(const Timing& t, int64_t attempt) {
  Duration d = t.backoffBase;
  for (int64_t i = 1; i < attempt && d < t.backoffMax && d.count() > 0; ++i) d *= 2;
  return std::min(d, t.backoffMax);
}

void Engine::monitor(const Context& ctx, const std::string& country, const std::string& mode) {
  Ticker stat(o_.timing.monitor), sw(o_.timing.switchCheck);
  for (;;) {
    if (!waitForEither(ctx, stat.next(), sw.next())) return;
    auto now = SteadyClock::now();
    if (sw.due(now)) {
      sw.take(now);
      checkSwitch(ctx);
      continue;
    }
    if (!stat.due(now)) continue;
    stat.take(now);

    auto figures = stats(mode);
    int64_t connectedAt;
    {
      std::lock_guard lk(mu_);
      connectedAt = st_.connectedAt;
    }
    SysTime ref = fromUnixMillis(connectedAt);
    if (figures && figures->LastHandshake > ref) ref = figures->LastHandshake;
    bool stale = !figures || SystemClock::now() - ref > o_.timing.stale;
    if (!stale) {
      Stats s{figures->RxBytes, figures->TxBytes, figures->LatencyMs};
      update([&](State& st) { st.stats = s; });
      continue;
    }
    if (!reconnect(ctx, country, mode)) return;
  }
}

Result<tunnel::Stats> Engine::stats(const std::string& mode) {
  if (mode == "proxy") {
    if (!o_.proxyTunnel) return fail(tunnel::ErrTunnelClosed);
    return o_.proxyTunnel->Stats();
  }
  return o_.tunnel->Stats();
}

bool Engine::reconnect(const Context& ctx, const std::string& country, const std::string& mode) {
  if (mode == "proxy") proxyTunnelDown();
  for (int64_t n = 1;; ++n) {
    const Duration delay = backoffDelay(o_.timing, n);
    // A delay of zero or less never comes: the countdown then waits for the flow to end.
    const std::optional<SteadyClock::time_point> deadline =
        delay.count() > 0 ? std::optional(SteadyClock::now() + delay) : std::nullopt;
    for (bool firstPass = true;; firstPass = false) {
      const auto remaining = deadline ? *deadline - SteadyClock::now() : SteadyClock::duration::zero();
      const Offline off{n, secondsLeft(remaining)};
      const Ref<Offline> ref = share(off);
      update([&](State& s) {
        s.status = kOffline;
        s.offline = ref;
        s.stats = Stats{};
      });
      if (firstPass) emit("offline", off);
      if (!deadline) {
        ctx.wait();
        return false;
      }
      if (remaining <= SteadyClock::duration::zero()) break;
      if (ctx.waitFor(std::min<SteadyClock::duration>(remaining, 1s))) return false;
    }
    teardownSession();
    Attempt a = establish(ctx, country, mode, false);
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

void Engine::checkSwitch(const Context& ctx) {
  std::string sid;
  Ref<backend::Exit> current;
  {
    std::lock_guard lk(mu_);
    sid = st_.sessionId;
    current = st_.exit;
  }
  if (sid.empty() || !current) return;
  auto p = o_.backend->connectStatus(ctx, sid);
  if (!p || !p->exit || p->exit->id == current->id) return;

  const std::string newId = p->sessionID.empty() ? sid : p->sessionID;
  const backend::Exit to = *p->exit;
  rememberExit(LastSession{newId, unixMillis(SystemClock::now()), to});
  const SwitchInfo info{*current, to, p->switchMs, p->lostPackets, unixMillis(SystemClock::now())};
  const Ref<SwitchInfo> infoRef = share(info);
  const Ref<backend::Exit> toRef = share(to);
  update([&](State& s) {
    s.sessionId = newId;
    s.exit = toRef;
    if (s.gateway) s.route = share(buildRoute(s.publicIp, *s.gateway, to));
    s.switchInfo = infoRef;
  });
  emit("relay_switched", info);
  startReceiptSigning(newId);
}

void Engine::startReceiptSigning(const std::string& sessionID) {
  tasks_.spawn("reçu", [this, sessionID] { signReceipt(bg_, sessionID); });
}

void Engine::signReceipt(const Context& ctx, const std::string& sessionID) {
  const IdentitySigner signer(*o_.identity);
  for (int attempt = 1; attempt <= 5; ++attempt) {
    Error err;
    if (auto r = o_.backend->receipt(ctx, sessionID); !r) {
      err = r.error();
    } else if (auto sig = receipt::sign(signer, r->canonical); !sig) {
      err = sig.error();
    } else if (auto st = o_.backend->signReceipt(ctx, sessionID, *sig); !st) {
      err = st.error();
    }
    if (!err) {
      emit("receipt_signed", ReceiptSigned{sessionID});
      return;
    }
    logf("signature du reçu : %v", err);
    if (attempt < 5 && ctx.waitFor(o_.timing.receiptRetry)) return;  // the engine is going away
  }
}

}  // namespace tormel::engine
