// The engine put together from its parts, its life from start-up to shut-down, and the connection
// requests it hands to the connect flow in order.
#include "engine/engine.h"

#include "base/log.h"
#include "engine/killswitch.h"
#include "relay/transport.h"

namespace tormel::engine {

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

// A context of its own for background work, ended through stop.
Context background(Canceler& stop) {
  auto [ctx, cancel] = withCancel(Context::background());
  stop = std::move(cancel);
  return ctx;
}

}  // namespace

Engine::Engine(Options o)
    : o_(completed(std::move(o))),
      clock_(o_.clock),
      bg_(background(stopBg_)),
      relay_(relay::NewManager(o_.backend, o_.prober, o_.transport, o_.timing.relayTick)),
      ks_(KillSwitchPolicy::Parts{.killSwitch = o_.killSwitch,
                                  .serviceHost = [b = o_.backend] { return b->host(); },
                                  .settings = o_.settings,
                                  .relayBypass = [this] { return relayBypass(); },
                                  .target = [this] { return flow_.killSwitchTarget(); }}),
      last_(o_.dataDir),
      countries_(o_.backend, clock_, o_.timing.countriesTTL),
      modes_(standardModes({.tunnel = o_.tunnel,
                            .killSwitch = ks_,
                            .proxyTunnel = o_.proxyTunnel,
                            .sysProxy = o_.sysProxy,
                            .proxyListen = o_.proxyListen,
                            .loops = o_.loops})),
      pub_(initialState(o_), [this](State& s) { refreshStatic(s); }),
      flow_(ConnectFlow::Parts{.service = o_.backend,
                               .settings = o_.settings,
                               .identity = o_.identity,
                               .timing = o_.timing,
                               .clock = clock_,
                               .pub = pub_,
                               .killSwitch = ks_,
                               .last = last_,
                               .countries = countries_,
                               .modes = modes_,
                               .tasks = tasks_,
                               .bg = bg_,
                               .signOut = [this] { signOutLocal(true); }}) {
  relay_->clock = clock_;
  relay_->onChange = [this] {
    emit("relay", relayView(bg_));
    rearmKillSwitch();
  };
  relay_->locate = [this](const Context& ctx) { return relayCountry(ctx); };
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
  flow_.stop();
  // Within the commands' own limits; the service is not told and the stored sign-in stays.
  auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::seconds(30));
  flow_.release();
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

Status Engine::connectMode(const std::string& country, const std::string& modeName) {
  const Modes::Mode* mode = modes_.find(modeName);
  if (!mode) return fail(apiErr(400, "invalid_mode"));

  // One connect, cancel, disconnect, sign-in or sign-out at a time: two requests can never leave two
  // flows, and none starts once the shut-down has begun.
  std::lock_guard op(opMu_);
  if (auto st = accepting(); !st) return st;
  State snap = snapshot();
  if (!snap.user || snap.status == kSignedOut) return fail(apiErr(401, "unauthorized"));
  if (country.empty()) return fail(apiErr(400, "country_required"));
  if (!mode->driver) return fail(apiErr(501, mode->name + "_unsupported"));
  flow_.start(country, mode->name, mode->driver.get(), o_.session->get().deviceID, snap);
  return ok();
}

Status Engine::disconnect(const Context& ctx) {
  std::lock_guard op(opMu_);
  if (auto st = accepting(); !st) return st;
  disconnectLocked(ctx);
  return ok();
}

Status Engine::cancelConnect(const Context& ctx) {
  std::lock_guard op(opMu_);
  if (auto st = accepting(); !st) return st;
  if (snapshot().status == kPreparing) disconnectLocked(ctx);
  return ok();
}

void Engine::disconnectLocked(const Context& ctx) { flow_.disconnect(ctx); }

void Engine::applyKillSwitchSetting() {
  ks_.applySetting(bg_);
}

void Engine::rearmKillSwitch() {
  ks_.rearm(bg_);
}

}  // namespace tormel::engine
