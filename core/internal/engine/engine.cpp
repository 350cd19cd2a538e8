#include "engine/engine.h"

#include <algorithm>

#include "base/log.h"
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

Engine::Engine(Options o) : o_(std::move(o)) {
  if (o_.timing == Timing{}) o_.timing = DefaultTiming();
  std::tie(bg_, stopBg_) = withCancel(Context::background());
  // Without a probe or a transport the relay sees no usable network and carries nothing.
  if (!o_.prober) o_.prober = std::make_shared<relay::FixedProber>(relay::Network{.kind = "unknown"});
  if (!o_.transport) o_.transport = std::make_shared<relay::StubTransport>();
  relay_ = relay::NewManager(o_.backend, o_.prober, o_.transport, o_.timing.relayTick);
  relay_->onChange = [this] {
    emit("relay", relayView(bg_));
    rearmKillSwitch();
  };
  relay_->locate = [this](const Context& ctx) { return relayCountry(ctx); };
  st_.status = kSignedOut;
  st_.mock = o_.mock;
  if (o_.publicIP) st_.publicIp = share(*o_.publicIP);
  refreshStatic();
  loadLast();
}

Engine::~Engine() {
  stopFlow();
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

void Engine::shutdown() {
  stopFlow();
  (void)o_.tunnel->down();
  proxyTunnelDown();
  disarmKillSwitch();
}

Status Engine::simulate(const std::string& kind) {
  if (!o_.sim) return fail("simulation indisponible");
  return o_.sim->simulate(kind);
}

State Engine::snapshot() {
  std::lock_guard lk(mu_);
  return st_;
}

std::pair<Subscription, std::function<void()>> Engine::subscribe() {
  auto q = std::make_shared<BoundedQueue<Event>>(kSubscriberQueue);
  State copy;
  {
    std::lock_guard lk(mu_);
    subs_.push_back(q);
    copy = st_;
  }
  q->tryPush(makeEvent("state", copy));
  std::weak_ptr<BoundedQueue<Event>> weak = q;
  auto unsubscribe = [this, weak] {
    auto sub = weak.lock();
    if (!sub) return;
    std::lock_guard lk(mu_);
    std::erase(subs_, sub);
  };
  return {q, unsubscribe};
}

void Engine::update(const std::function<void(State&)>& fn) {
  State copy;
  {
    std::lock_guard lk(mu_);
    fn(st_);
    refreshStatic();
    copy = st_;
  }
  broadcast(makeEvent("state", copy));
}

void Engine::broadcast(const Event& ev) {
  if (!ev.data) return;
  std::lock_guard lk(mu_);
  for (auto& q : subs_) q->tryPush(ev);  // a full queue drops the event for that subscriber only
}

void Engine::refreshStatic() {
  auto prefs = o_.settings->get();
  st_.killSwitch = KillSwitchState{.enabled = prefs.killSwitch, .active = o_.killSwitch->armed()};
  st_.recents = share(std::move(prefs.recents));
}

}  // namespace tormel::engine
