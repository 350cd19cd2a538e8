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
  // The session id stays in the state until the caller's next state, which shows the end.
  endSession(pub_.read([](const State& s) { return s.sessionId; }));
  return modes_.release(keep);
}

void ConnectFlow::teardownSession() {
  endSession(pub_.read([](const State& s) { return s.sessionId; }));
  pub_.quietly([](State& s) { s.sessionId.clear(); });
}

void ConnectFlow::endSession(const std::string& sid) {
  modes_.down();
  if (sid.empty()) return;
  auto [ctx, cancel] = cleanupContext();
  (void)service_->disconnect(ctx, sid);
  cancel();
}

void ConnectFlow::release() {
  modes_.down();
  logProxyRestore(modes_.release(nullptr));
}

bool ConnectFlow::recorded() {
  std::lock_guard lk(flowMu_);
  return flow_.has_value();
}

std::pair<Context, Canceler> ConnectFlow::cleanupContext() { return withTimeout(bg_, std::chrono::seconds(5)); }

std::optional<KillSwitchTarget> ConnectFlow::killSwitchTarget() {
  auto [status, mode] = pub_.read([](const State& s) { return std::pair{s.status, s.mode}; });
  if (status != kConnected) return std::nullopt;
  Driver* d = modes_.driver(mode);
  return d ? d->policy() : std::nullopt;
}

}  // namespace tormel::engine
