#include "relay/manager.h"

namespace tormel::relay {

namespace {
constexpr const char* serve = "serve";
constexpr const char* pauseAction = "pause";
}  // namespace

Decision Decide(const Network& network, SysTime pausedUntil, double todayGb, double capGb, SysTime now) {
  if (now < pausedUntil) return {pauseAction, "paused"};
  if (network.kind != "wifi" && network.kind != "ethernet") return {pauseAction, "network"};
  if (capGb > 0 && todayGb >= capGb) return {pauseAction, "cap"};
  return {serve, ""};
}

std::string networkForBackend(const std::string& kind) {
  if (kind == "wifi" || kind == "ethernet") return kind;
  return "cellular";
}

Manager::Manager(std::shared_ptr<backend::RelayService> be, std::shared_ptr<Prober> probe, std::shared_ptr<Transport> tr,
                 std::chrono::milliseconds interval)
    : be_(std::move(be)),
      probe_(std::move(probe)),
      tr_(std::move(tr)),
      // A period of zero would divide by zero in the ticker and spin on the service.
      interval_(interval > std::chrono::milliseconds(0) ? interval : std::chrono::milliseconds(1)) {}

std::unique_ptr<Manager> NewManager(std::shared_ptr<backend::RelayService> be, std::shared_ptr<Prober> probe,
                                    std::shared_ptr<Transport> tr, std::chrono::milliseconds interval) {
  return std::make_unique<Manager>(std::move(be), std::move(probe), std::move(tr), interval);
}

void Manager::configure(bool enabled, const std::string& deviceID, double capGb) {
  {
    std::lock_guard lk(mu_);
    enabled_ = enabled;
    deviceID_ = deviceID;
    capGb_ = capGb;
    if (!enabled) pausedUntil_ = SysTime{};
  }
  if (!enabled) setServing(false, "");
  kick();
}

void Manager::pause(std::chrono::milliseconds d) {
  {
    std::lock_guard lk(mu_);
    pausedUntil_ = clock->wallNow() + d;
  }
  kick();
}

void Manager::resume() {
  {
    std::lock_guard lk(mu_);
    pausedUntil_ = SysTime{};
  }
  kick();
}

void Manager::kick() { kick_.post(); }

ManagerSnapshot Manager::snapshot() {
  // The probe runs commands that may take seconds: outside the lock, which every other call takes.
  Network network = probe_->network();
  std::lock_guard lk(mu_);
  const SysTime t = clock->wallNow();
  ManagerSnapshot s;
  s.enabled = enabled_;
  s.serving = serving_;
  s.capGb = capGb_;
  s.network = std::move(network);
  s.pausedUntil = t < pausedUntil_ ? unixMillis(pausedUntil_) : 0;
  s.reason = reason_;
  s.last = last_;
  return s;
}

void Manager::setServing(bool serving, const std::string& reason, bool requireEnabled) {
  bool changed = false;
  {
    std::lock_guard order(serveMu_);
    {
      std::lock_guard lk(mu_);
      if (requireEnabled && !enabled_) return;
      changed = serving_ != serving || reason_ != reason;
      serving_ = serving;
      reason_ = reason;
    }
    if (serving) (void)tr_->start();  // a transport that cannot start is retried at the next step
    else tr_->stop();
  }
  // Outside every lock: the hook takes a snapshot and re-arms the kill switch.
  if (changed && onChange) onChange();
}

void Manager::tick(const Context& ctx) {
  double capGb;
  std::string deviceID;
  SysTime pausedUntil;
  {
    std::lock_guard lk(mu_);
    if (!enabled_) return;
    capGb = capGb_;
    deviceID = deviceID_;
    pausedUntil = pausedUntil_;
  }

  auto status = be_->relay(ctx);
  double todayGb;
  {
    std::lock_guard lk(mu_);
    if (status) last_ = *status;  // else keep the last one seen
    todayGb = last_.todayGb;
  }

  const Network net = probe_->network();
  const Decision local = Decide(net, pausedUntil, todayGb, capGb, clock->wallNow());

  const Counters c = tr_->counters();
  uint64_t prevUp, prevDown;
  {
    std::lock_guard lk(mu_);
    prevUp = lastUp_;
    prevDown = lastDown_;
    lastUp_ = c.up;
    lastDown_ = c.down;
  }

  backend::Heartbeat hb;
  hb.deviceID = deviceID;
  hb.network = networkForBackend(net.kind);
  hb.country = locate ? locate(ctx) : "";
  hb.charging = false;
  hb.bytesUp = c.up - prevUp;
  hb.bytesDown = c.down - prevDown;

  auto answer = be_->heartbeat(ctx, hb);
  if (!answer) {
    setServing(false, "offline", true);
    return;
  }
  Decision result = local;
  // The service may hold back a device that would serve, never start one that would not.
  if (local.action == serve && *answer != serve) result = {pauseAction, "backend"};
  setServing(result.action == serve, result.reason, true);
}

void Manager::run(const Context& ctx) {
  auto nextTick = clock->now() + interval_;
  for (;;) {
    auto [tickDue, stopWaiting] = clock->until(ctx, nextTick);
    auto r = kick_.wait(tickDue);
    stopWaiting();
    if (ctx.done()) break;
    if (r == Wakeup::Result::done) {
      // Like a ticker that holds one tick: a step that overran its period gets one catch-up step,
      // not one per missed period.
      nextTick += interval_;
      auto t = clock->now();
      if (nextTick <= t) nextTick += ((t - nextTick) / interval_) * interval_;
    }
    tick(ctx);
  }
  tr_->stop();
}

}  // namespace tormel::relay
