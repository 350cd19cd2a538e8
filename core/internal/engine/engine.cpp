#include "engine/engine.h"

#include <algorithm>

#include "base/log.h"
#include "engine/killswitch.h"
#include "relay/transport.h"

namespace tormel::engine {

using namespace std::chrono_literals;

Timing DefaultTiming() {
  return Timing{.provisionPoll = 2s,
                .monitor = 2s,
                .switchCheck = 15s,
                .stale = 180s,
                .backoffBase = 5s,
                .backoffMax = 30s,
                .receiptRetry = 2s,
                .countriesTTL = 60s,
                .relayTick = 30s};
}

namespace {

State initialState(const Options& o) {
  State s;
  s.status = kSignedOut;
  s.mock = o.mock;
  if (o.publicIP) s.publicIp = share(*o.publicIP);
  return s;
}

// Options with the defaults in place, before any part is built from them.
Options completed(Options o) {
  if (o.timing == Timing{}) o.timing = DefaultTiming();
  if (!o.clock) o.clock = systemClock();
  // Without a probe or a transport the relay sees no usable network and carries nothing.
  if (!o.prober) o.prober = std::make_shared<relay::FixedProber>(relay::Network{.kind = "unknown"});
  if (!o.transport) o.transport = std::make_shared<relay::StubTransport>();
  return o;
}

}  // namespace

Engine::Engine(Options o)
    : o_(completed(std::move(o))),
      clock_(o_.clock),
      relay_(relay::NewManager(o_.backend, o_.prober, o_.transport, o_.timing.relayTick)),
      ks_(KillSwitchPolicy::Parts{.killSwitch = o_.killSwitch,
                                  .backend = o_.backend,
                                  .settings = o_.settings,
                                  .relayBypass = [this] { return relayBypass(); }}),
      last_(o_.dataDir),
      pub_(initialState(o_), [this](State& s) { refreshStatic(s); }) {
  std::tie(bg_, stopBg_) = withCancel(Context::background());
  relay_->clock = clock_;
  relay_->onChange = [this] {
    emit("relay", relayView(bg_));
    rearmKillSwitch();
  };
  relay_->locate = [this](const Context& ctx) { return relayCountry(ctx); };
  drivers_.emplace_back("vpn", std::make_unique<VpnDriver>(o_.tunnel, ks_));
  if (o_.proxyTunnel && o_.sysProxy)
    drivers_.emplace_back("proxy", std::make_unique<ProxyDriver>(o_.proxyTunnel, o_.sysProxy, ProxyDriver::Listen{}, o_.loops));
}

Engine::~Engine() {
  shutdown();
  stopBg_();  // ends the pauses of receipt signing that may still run
  tasks_.wait();
}

void Engine::init(const Context& ctx) {
  if (o_.sysProxy) logProxyRestore(o_.sysProxy->restoreStale());
  auto session = o_.session->get();
  if (session.token.empty()) return;
  o_.backend->setToken(session.token);
  auto me = o_.backend->me(ctx);
  if (!me && backend::IsUnauthorized(me.error())) {
    if (auto st = o_.session->clear(); !st) logf("session : %v", st.error());
    o_.backend->setToken("");
    return;
  }
  update([&](State& s) {
    s.status = kDisconnected;
    s.deviceId = session.deviceID;
    if (me) s.user = share(std::move(*me));
  });
  startRelaySync();
}

void Engine::run(const Context& ctx) {
  auto [loopEnded, closeLoop] = withCancel(Context::background());
  tasks_.spawn("relais", [this, ctx, closeLoop = std::move(closeLoop)]() mutable {
    struct Closer {
      Canceler& c;
      ~Closer() { c(); }
    } closer{closeLoop};
    relay_->run(ctx);
  });
  ctx.wait();
  // The loop ends before the shut-down, so no late step re-arms the kill switch after it.
  loopEnded.wait();
  shutdown();
}

Status Engine::accepting() const {
  if (closing_) return fail(apiErr(503, "shutting_down"));
  return ok();
}

void Engine::shutdown() {
  std::lock_guard op(opMu_);
  closing_ = true;  // from here on every new operation is refused
  if (shutDown_) return;
  shutDown_ = true;
  stopFlow();
  // Within the commands' own limits; the service is not told and the stored sign-in stays.
  auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::seconds(30));
  tunnelsDown();
  logProxyRestore(releaseModes(nullptr));
  (void)ks_.disarm(ctx);
  cancel();
}

Status Engine::simulate(const std::string& kind) {
  if (!o_.sim) return fail("simulation indisponible");
  return o_.sim->simulate(kind);
}

void Engine::refreshStatic(State& s) {
  auto prefs = o_.settings->current();
  s.killSwitch = KillSwitchState{.enabled = prefs->killSwitch, .active = ks_.armed()};
  if (!s.recents || *s.recents != prefs->recents) s.recents = share(prefs->recents);
}

Driver* Engine::driverFor(const std::string& mode) const {
  for (const auto& [name, d] : drivers_)
    if (name == mode) return d.get();
  return nullptr;
}

}  // namespace tormel::engine
