// Ending a connection at whatever stage it has reached.
#include "base/log.h"
#include "engine/flow.h"

namespace tormel::engine {

namespace {

struct Empty {};
constexpr auto wireFields(json::Of<Empty>) { return std::tuple{}; }

}  // namespace

void ConnectFlow::disconnect(const Context& ctx) {
  stop();
  Status restored = teardown(ctx);
  // The disarming and the disconnected state form one kill-switch decision: a re-arm decided
  // afterwards sees the disconnected state and leaves the kill switch open. A disarm that failed
  // leaves it armed, and the state says so. Not ended by the request: a client that goes away must not
  // leave the machine blocked.
  (void)ks_.disarm(bg_, [&] {
    logProxyRestore(restored);
    update([&](State& s) {
      resetConnection(s);
      // Signed out stays signed out: there is no account to show a country list for.
      if (s.status != kSignedOut) s.status = kDisconnected;
      if (!restored) s.error = share(ErrInfo{"proxy_restore_failed", restored.error().text()});
    });
  });
  emit("disconnected", Empty{});
}

Status ConnectFlow::teardown(const Context&, const Driver* keep) {
  teardownSession();
  return releaseModes(keep);
}

void ConnectFlow::tunnelsDown() {
  for (const auto& [mode, d] : drivers_) {
    if (auto st = d->down(); !st) logf("tunnel %s : remise en état incomplète : %v", mode, st.error());
  }
  // A proxy tunnel that no mode drives here is brought down all the same: nothing may stay up.
  if (proxyTunnel_ && !driverFor("proxy")) {
    if (auto st = proxyTunnel_->down(); !st) logf("tunnel proxy : remise en état incomplète : %v", st.error());
  }
}

Status ConnectFlow::releaseModes(const Driver* keep) {
  Status first = ok();
  for (const auto& [mode, d] : drivers_) {
    if (d.get() == keep) continue;
    if (auto st = d->release(); !st && first) first = st;
  }
  return first;
}

void ConnectFlow::teardownSession() {
  tunnelsDown();
  const std::string sid = pub_.read([](const State& s) { return s.sessionId; });
  if (sid.empty()) return;
  auto [ctx, cancel] = cleanupContext();
  (void)service_->disconnect(ctx, sid);
  cancel();
  pub_.quietly([](State& s) { s.sessionId.clear(); });
}

void ConnectFlow::release() {
  tunnelsDown();
  logProxyRestore(releaseModes(nullptr));
}

void logProxyRestore(const Status& st) {
  if (!st) logf("proxy système : restauration impossible : %v", st.error());
}

bool ConnectFlow::recorded() {
  std::lock_guard lk(flowMu_);
  return flow_.has_value();
}

Driver* ConnectFlow::driverFor(const std::string& mode) const {
  for (const auto& [name, d] : drivers_)
    if (name == mode) return d.get();
  return nullptr;
}

std::pair<Context, Canceler> ConnectFlow::cleanupContext() { return withTimeout(bg_, std::chrono::seconds(5)); }

std::optional<KillSwitchTarget> ConnectFlow::killSwitchTarget() {
  auto [status, mode] = pub_.read([](const State& s) { return std::pair{s.status, s.mode}; });
  if (status != kConnected) return std::nullopt;
  Driver* d = driverFor(mode);
  if (!d || !d->usesKillSwitch()) return std::nullopt;
  return d->policy();
}

}  // namespace tormel::engine
