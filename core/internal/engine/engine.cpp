#include "engine/engine.h"

#include <algorithm>

#include "base/log.h"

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
}

void Engine::run(const Context& ctx) {
  ctx.wait();
  shutdown();
}

void Engine::shutdown() {
  stopFlow();
  (void)o_.tunnel->Down();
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
  st_.killSwitch = KillSwitchState{.enabled = prefs.killSwitch, .active = o_.killSwitch->Armed()};
  st_.recents = share(std::move(prefs.recents));
}

}  // namespace tormel::engine
