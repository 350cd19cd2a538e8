// Ending a connection at whatever stage it has reached.
#include "base/log.h"
#include "engine/engine.h"

namespace tormel::engine {

namespace {

struct Empty {};
void toJson(json::Writer& w, const Empty&) { w.object([] {}); }

}  // namespace

Status Engine::disconnect(const Context& ctx) {
  std::lock_guard op(opMu_);
  disconnectLocked(ctx);
  return ok();
}

Status Engine::cancelConnect(const Context& ctx) {
  std::lock_guard op(opMu_);
  if (snapshot().status == kPreparing) disconnectLocked(ctx);
  return ok();
}

void Engine::disconnectLocked(const Context& ctx) {
  stopFlow();
  Status restored = teardown(ctx);
  {
    // The disarming and the disconnected state form one kill-switch decision: a re-arm decided
    // afterwards sees the disconnected state and leaves the kill switch open.
    std::lock_guard ks(ksMu_);
    ksApplied_ = decideKillSwitch();
    (void)o_.killSwitch->Disarm();
    if (!restored) logf("proxy système : restauration impossible : %v", restored.error());
    update([&](State& s) {
      resetConnection(s);
      s.status = kDisconnected;
      if (!restored) s.error = share(ErrInfo{"proxy_restore_failed", restored.error().text()});
    });
  }
  emit("disconnected", Empty{});
}

Status Engine::teardown(const Context&) {
  teardownSession();
  // The local proxy and the system proxy settings join here with proxy mode.
  return ok();
}

void Engine::teardownSession() {
  (void)o_.tunnel->Down();
  proxyTunnelDown();
  std::string sid;
  {
    std::lock_guard lk(mu_);
    sid = st_.sessionId;
  }
  if (sid.empty()) return;
  auto [ctx, cancel] = cleanupContext();
  (void)o_.backend->disconnect(ctx, sid);
  cancel();
  std::lock_guard lk(mu_);
  st_.sessionId.clear();
}

void Engine::proxyTunnelDown() {
  if (o_.proxyTunnel) (void)o_.proxyTunnel->Down();
}

void Engine::logProxyRestore(const Status& st) {
  if (!st) logf("proxy système : restauration impossible : %v", st.error());
}

std::pair<Context, Canceler> Engine::cleanupContext() { return withTimeout(bg_, std::chrono::seconds(5)); }

}  // namespace tormel::engine
