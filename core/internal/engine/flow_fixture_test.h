#pragma once
// The simulated set on a clock the test moves, wrapped so tests can script the service's answers,
// watch the tunnel and the kill switch, and follow the events.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <optional>
#include <mutex>
#include <thread>

#include "backend/mock.h"
#include "base/crypto.h"
#include "base/fake_clock.h"
#include "base/temp_dir.h"
#include "engine/engine.h"
#include "sysproxy/sysproxy.h"
#include "tunnel/mock.h"

namespace tormel::engine {

struct FlowTestAccess {
  static bool flowRecorded(Engine& e) { return e.flow_.recorded(); }
};

namespace flowtest {

using namespace std::chrono_literals;

// The simulated service, with hooks that replace single answers and a record of the clean-up calls.
class ScriptedBackend : public backend::Backend {
 public:
  explicit ScriptedBackend(std::shared_ptr<backend::Mock> m) : mock(std::move(m)) {}

  std::shared_ptr<backend::Mock> mock;
  std::function<Result<backend::Connection>(const Context&, const std::string& country)> onConnect;
  std::function<Result<backend::Provisioning>(const Context&, const std::string& sid)> onConnectStatus;
  std::function<Result<std::vector<backend::RegistryVersion>>(const Context&)> onVersions;
  std::function<Result<backend::Receipt>(const Context&, const std::string& sid)> onReceipt;
  std::function<Result<backend::RelayStatus>(const Context&)> onRelay;
  std::function<void()> onRegisterDevice;  // runs before the simulated service registers a device
  std::function<void(const std::string& sid)> onDisconnect;  // runs before the service ends a session
  std::function<Status(const Context&, const backend::RelayUpdate&)> onSetRelay;
  std::string hostName;

  // Replaces a hook while the engine may be calling it.
  template <class F>
  void set(F& slot, std::type_identity_t<F> fn) {
    std::lock_guard lk(hookMu_);
    slot = std::move(fn);
  }

  std::atomic<int> connects{0};
  std::atomic<int> receipts{0};
  std::atomic<int> refusedSignatures{0};

  // The device id of every connection asked for, in order.
  std::vector<std::string> connectDevices() {
    std::lock_guard lk(mu_);
    return connectDevices_;
  }

  std::vector<std::string> disconnects() {
    std::lock_guard lk(mu_);
    return disconnects_;
  }
  std::vector<std::pair<std::string, std::string>> rejects() {
    std::lock_guard lk(mu_);
    return rejects_;
  }

  Result<backend::Connection> connect(const Context& ctx, const std::string& dev, const std::string& country,
                                      const std::string& mode) override {
    ++connects;
    {
      std::lock_guard lk(mu_);
      connectDevices_.push_back(dev);
    }
    if (auto h = get(onConnect)) return h(ctx, country);
    return mock->connect(ctx, dev, country, mode);
  }
  Result<backend::Provisioning> connectStatus(const Context& ctx, const std::string& sid) override {
    if (auto h = get(onConnectStatus)) return h(ctx, sid);
    return mock->connectStatus(ctx, sid);
  }
  Result<std::vector<backend::RegistryVersion>> versions(const Context& ctx) override {
    if (auto h = get(onVersions)) return h(ctx);
    return mock->versions(ctx);
  }
  Result<backend::Receipt> receipt(const Context& ctx, const std::string& sid) override {
    ++receipts;
    if (auto h = get(onReceipt)) return h(ctx, sid);
    return mock->receipt(ctx, sid);
  }
  Status disconnect(const Context& ctx, const std::string& sid) override {
    {
      std::lock_guard lk(mu_);
      disconnects_.push_back(sid);
    }
    if (auto h = get(onDisconnect)) h(sid);
    return mock->disconnect(ctx, sid);
  }
  Status reject(const Context& ctx, const std::string& sid, const std::string& reason) override {
    {
      std::lock_guard lk(mu_);
      rejects_.emplace_back(sid, reason);
    }
    return mock->reject(ctx, sid, reason);
  }
  std::string host() override { return hostName; }

  Result<std::string> checkout(const Context& c, const std::string& p) override { return mock->checkout(c, p); }
  Result<std::optional<std::vector<backend::Country>>> countries(const Context& c) override { return mock->countries(c); }
  Status deleteDevice(const Context& c, const std::string& d) override { return mock->deleteDevice(c, d); }
  Result<std::vector<backend::Device>> devices(const Context& c) override { return mock->devices(c); }
  Result<std::string> heartbeat(const Context& c, const backend::Heartbeat& h) override { return mock->heartbeat(c, h); }
  Status logout(const Context& c) override { return mock->logout(c); }
  Result<backend::User> me(const Context& c) override { return mock->me(c); }
  Result<std::vector<backend::Plan>> plans(const Context& c) override { return mock->plans(c); }
  Result<std::string> portal(const Context& c) override { return mock->portal(c); }
  Result<int64_t> redeem(const Context& c, const std::string& r) override { return mock->redeem(c, r); }
  Result<std::string> registerDevice(const Context& c, const backend::DeviceRegistration& r) override {
    if (auto h = get(onRegisterDevice)) h();
    return mock->registerDevice(c, r);
  }
  Result<backend::RelayStatus> relay(const Context& c) override {
    if (auto h = get(onRelay)) return h(c);
    return mock->relay(c);
  }
  Result<backend::HubInfo> relayHub(const Context& c, const std::string& a) override { return mock->relayHub(c, a); }
  Status requestCode(const Context& c, const std::string& e, const std::string& l) override {
    return mock->requestCode(c, e, l);
  }
  Status setRelay(const Context& c, const backend::RelayUpdate& u) override {
    if (auto h = get(onSetRelay)) return h(c, u);
    return mock->setRelay(c, u);
  }
  void setToken(const std::string& t) override { mock->setToken(t); }
  Status signReceipt(const Context& c, const std::string& s, const std::string& sig) override {
    Status st = mock->signReceipt(c, s, sig);
    if (!st) ++refusedSignatures;
    return st;
  }
  Result<backend::Verified> verify(const Context& c, const std::string& e, const std::string& code,
                                   const std::string& n) override {
    return mock->verify(c, e, code, n);
  }

 private:
  template <class F>
  F get(const F& slot) {
    std::lock_guard lk(hookMu_);
    return slot;
  }
  std::mutex hookMu_;
  std::mutex mu_;
  std::vector<std::string> disconnects_;
  std::vector<std::pair<std::string, std::string>> rejects_;
  std::vector<std::string> connectDevices_;
};

// The simulated system tunnel, recording what it was given.
class WatchedTunnel : public tunnel::Tunnel {
 public:
  explicit WatchedTunnel(std::shared_ptr<const Clock> clock) : inner(tunnel::NewMock(214, std::move(clock))) {}
  std::shared_ptr<tunnel::Mock> inner;
  std::function<Status(const tunnel::Config&)> refuse;  // an error refuses the configuration
  std::function<Status()> downFails;                    // an error: the host's restore failed
  std::atomic<int> ups{0}, downs{0}, inUp{0}, maxInUp{0};
  std::atomic<bool> isUp{false};

  std::vector<tunnel::Config> configs() {
    std::lock_guard lk(mu_);
    return configs_;
  }

  Status up(const Context& ctx, tunnel::Config cfg) override {
    int now = ++inUp;
    for (int m = maxInUp; now > m && !maxInUp.compare_exchange_weak(m, now);) {
    }
    {
      std::lock_guard lk(mu_);
      configs_.push_back(cfg);
    }
    Status st = refuse ? refuse(cfg) : ok();
    if (st) st = inner->up(ctx, cfg);
    --inUp;
    if (st) {
      ++ups;
      isUp = true;
    }
    return st;
  }
  Status down() override {
    ++downs;
    isUp = false;
    Status st = inner->down();
    if (downFails) return downFails();
    return st;
  }
  std::string name() override { return inner->name(); }
  Result<tunnel::Stats> stats() override { return inner->stats(); }

 private:
  std::mutex mu_;
  std::vector<tunnel::Config> configs_;
};

// The simulated kill switch, recording every arming in order.
class WatchedKillSwitch : public tunnel::KillSwitch {
 public:
  // Optional stand-ins for the packet filter: a refusal of disarm (the switch then stays armed), a
  // hook run by arm before it takes effect (it may wait on the context, as a hung tool would).
  std::function<Status()> disarmFails;
  std::function<void(const Context&)> onArm;

  Status arm(const Context& ctx, tunnel::Policy p) override {
    if (auto h = hook(onArm)) {
      h(ctx);
      if (ctx.done()) return fail(ctx.err());
    }
    std::lock_guard lk(mu_);
    armed_ = true;
    policies_.push_back(std::move(p));
    return ok();
  }
  bool armed() override { return armed_; }
  Status disarm(const Context&) override {
    std::lock_guard lk(mu_);
    if (disarmFails) {
      if (auto st = disarmFails(); !st) return st;
    }
    armed_ = false;
    return ok();
  }
  template <class F>
  void set(F& slot, std::type_identity_t<F> fn) {
    std::lock_guard lk(mu_);
    slot = std::move(fn);
  }
  std::vector<tunnel::Policy> policies() {
    std::lock_guard lk(mu_);
    return policies_;
  }

 private:
  template <class F>
  F hook(const F& slot) {
    std::lock_guard lk(mu_);
    return slot;
  }
  std::mutex mu_;
  std::atomic<bool> armed_ = false;
  std::vector<tunnel::Policy> policies_;
};

// The simulated system proxy manager, whose restore can be made to fail as a refused tool would: the
// settings then stay applied.
class WatchedSysProxy : public sysproxy::Manager {
 public:
  sysproxy::Mock inner;
  std::atomic<int> restoreCalls{0};

  void setRestoreErr(Error err) {
    std::lock_guard lk(mu_);
    restoreErr_ = std::move(err);
  }
  bool active() override { return inner.active(); }
  Status apply(const std::string& host, int64_t port) override { return inner.apply(host, port); }
  Status restore() override {
    ++restoreCalls;
    {
      std::lock_guard lk(mu_);
      if (restoreErr_) return tormel::fail(restoreErr_);
    }
    return inner.restore();
  }
  Status restoreStale() override { return inner.restoreStale(); }

 private:
  std::mutex mu_;
  Error restoreErr_;
};

std::vector<std::string> texts(const std::vector<net::IPAddr>& addrs);

// A point in an engine's events: what was published after it. An event stands for the point just
// after it, so "the next state after this event" reads rec.waitFor("state", ev).
struct Mark {
  uint64_t seq = 0;
};

// One published event, its data parsed.
struct Ev {
  uint64_t seq = 0;  // the publisher's number
  std::string name;
  json::Value data;
  operator Mark() const { return {seq}; }
  // A member by path ("offline.attempt"); a null value when missing.
  const json::Value& at(const std::string& path) const;
  std::string str(const std::string& path) const { return at(path).asString(); }
  int64_t num(const std::string& path) const;
};

// Follows an engine's events from its creation on, in the order the engine published them. Points
// are the publisher's own numbers, so an event published before a mark is never taken for one after
// it, however late the recorder's thread reads it.
class Recorder {
 public:
  using Pred = std::function<bool(const Ev&)>;
  explicit Recorder(Engine& e);
  ~Recorder();
  // Everything published so far: what the engine publishes from here on comes after this mark.
  Mark mark() const { return {engine_.published()}; }
  // The first event after `from` with this name that satisfies pred, waiting for it; none when it has
  // not come within 10 s, a bound for a failing test only.
  std::optional<Ev> waitFor(const std::string& name, Mark from = {}, Pred pred = {});
  std::optional<Ev> waitForState(const std::string& status, Mark from = {}) {
    return waitFor("state", from, [status](const Ev& ev) { return ev.str("status") == status; });
  }
  // The event published just before ev; none when it was not recorded.
  std::optional<Ev> before(const Ev& ev);
  // Every event after `from` up to what was published by the time of the call, once all of them have
  // arrived (the queue may have given up superseded states).
  std::vector<Ev> since(Mark from = {});
  // Their names, without "state".
  std::vector<std::string> names(Mark from = {});

 private:
  Engine& engine_;
  Subscription q_;
  std::function<void()> unsub_;
  Context ctx_ = Context::background();
  Canceler cancel_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Ev> events_;
  uint64_t seen_ = 0;  // the number of the last event read
};

// The simulated set on a clock that only the test moves, wrapped so tests can script the service's
// answers, watch the tunnel and the kill switch, and follow the events.
class FlowTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Periods on the test's clock: polls and checks every few ms, stale after 40 ms, backoff 20 then
  // 40 ms. Nothing ticks until the test moves the clock.
  static Timing fastTiming();
  Options options();
  // Signs in at the simulated service with this device's keys and resumes that sign-in.
  void signIn(Engine& e);
  // A signed-in engine (replacing any earlier one), quiet again after the sign-in, and a recorder
  // attached before it.
  Engine& start(Options o);
  Engine& start() { return start(options()); }
  // The engine gone (the recorder first).
  void stop();
  // A new engine on the same data folder, resuming the stored sign-in, quiet again after it.
  Engine& restart();
  // Connects and waits for the connected state and event; the state.
  Ev connect(const std::string& country, const std::string& mode = "");

  // Moves the engine's clock by d once something waits on it (a move made before the wait starts
  // would be lost on it).
  void advance(SteadyClock::duration d);
  // Waits until something waits on the clock again: what the last move set off has been done.
  void settle();
  // Takes the connection's traffic away and moves the clock past the stale limit: the monitor's next
  // tick finds the connection lost.
  void loseConnection();

  std::optional<TempDir> tmp_;
  std::string dir_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  // The simulated service's clock runs this far ahead of the engine's.
  std::shared_ptr<std::atomic<int64_t>> clockAheadMs_ = std::make_shared<std::atomic<int64_t>>(0);
  std::shared_ptr<keys::Identity> identity_;
  std::shared_ptr<backend::Mock> mock_;
  std::shared_ptr<ScriptedBackend> backend_;
  std::shared_ptr<WatchedTunnel> tunnel_;
  std::shared_ptr<WatchedKillSwitch> ks_;
  std::shared_ptr<tunnel::MockProxyTunnel> proxyTun_;
  std::shared_ptr<WatchedSysProxy> sysProxy_;
  std::shared_ptr<settings::Store> settings_;
  std::shared_ptr<settings::Session> session_;
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<Recorder> rec_;
};

}  // namespace flowtest
}  // namespace tormel::engine
