/*
 * Drives the relay controller with a fake service, probe, transport and clock. In most tests a Rig
 * wires these into a Manager; the test sets the network and the service's answers, runs steps in
 * its own thread, then looks at the heartbeats sent, the snapshot, the transport and the number of
 * onChange calls. The later tests run the loop or a snapshot in a second thread and wait for
 * conditions instead of sleeping for a fixed time.
 */
#include "relay/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "base/eventually.h"
#include "base/fake_clock.h"

namespace tormel::relay {
namespace {

using namespace std::chrono_literals;

// A service that answers only the two calls the relay makes.
class FakeBackend final : public backend::Backend {
 public:
  // What relay() answers; an error leaves the controller on its last status.
  Result<backend::RelayStatus> status = backend::RelayStatus{.enabled = true};
  // What heartbeat() answers.
  Result<std::string> answer = std::string("serve");
  // Runs inside heartbeat(), with the number of the heartbeat (from 1), before it answers.
  std::function<void(size_t)> onHeartbeat;

  Result<backend::RelayStatus> relay(const Context&) override {
    relayCalls++;
    return status;
  }
  // The heartbeat is recorded before the hook runs, and the hook runs without mu_, so it may block
  // or call the controller while the test still reads sent(). answer is read last and has no lock:
  // change it only between steps.
  Result<std::string> heartbeat(const Context&, const backend::Heartbeat& hb) override {
    size_t n;
    {
      std::lock_guard lk(mu_);
      sent_.push_back(hb);
      n = sent_.size();
    }
    if (onHeartbeat) onHeartbeat(n);
    cv_.notify_all();
    return answer;
  }

  // Returns a copy, so a test can go through it while the loop's thread adds more.
  std::vector<backend::Heartbeat> sent() const {
    std::lock_guard lk(mu_);
    return sent_;
  }
  // Waits (bounded, against a hang) until n heartbeats were sent.
  bool waitSent(size_t n) {
    // The condition is looked at before waiting, so heartbeats already sent count. False means
    // that 10 s passed with fewer than n.
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return sent_.size() >= n; });
  }
  // Atomic because run() may make its steps in another thread.
  std::atomic<int> relayCalls{0};

  // Not used by the relay.
  Result<std::string> checkout(const Context&, const std::string&) override { return unused(); }
  Result<backend::Connection> connect(const Context&, const std::string&, const std::string&,
                                      const std::string&) override {
    return unused();
  }
  Result<backend::Provisioning> connectStatus(const Context&, const std::string&) override { return unused(); }
  Result<std::optional<std::vector<backend::Country>>> countries(const Context&) override { return unused(); }
  Status deleteDevice(const Context&, const std::string&) override { return unused(); }
  Result<std::vector<backend::Device>> devices(const Context&) override { return unused(); }
  Status disconnect(const Context&, const std::string&) override { return unused(); }
  std::string host() override { return ""; }
  Status logout(const Context&) override { return unused(); }
  Result<backend::User> me(const Context&) override { return unused(); }
  Result<std::vector<backend::Plan>> plans(const Context&) override { return unused(); }
  Result<std::string> portal(const Context&) override { return unused(); }
  Result<backend::Receipt> receipt(const Context&, const std::string&) override { return unused(); }
  Result<int64_t> redeem(const Context&, const std::string&) override { return unused(); }
  Result<std::string> registerDevice(const Context&, const backend::DeviceRegistration&) override {
    return unused();
  }
  Status reject(const Context&, const std::string&, const std::string&) override { return unused(); }
  Result<backend::HubInfo> relayHub(const Context&, const std::string&) override { return unused(); }
  Status requestCode(const Context&, const std::string&, const std::string&) override { return unused(); }
  Status setRelay(const Context&, const backend::RelayUpdate&) override { return unused(); }
  void setToken(const std::string&) override {}
  Status signReceipt(const Context&, const std::string&, const std::string&) override { return unused(); }
  Result<backend::Verified> verify(const Context&, const std::string&, const std::string&,
                                   const std::string&) override {
    return unused();
  }
  Result<std::vector<backend::RegistryVersion>> versions(const Context&) override { return unused(); }

 private:
  // std::unexpected converts to Status and to a Result of any type, so one helper serves the
  // unused calls that can return an error.
  static std::unexpected<Error> unused() { return fail("not used by the relay"); }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<backend::Heartbeat> sent_;
};

// The count shows whether a step or a snapshot probed at all; the lock lets a test change the
// network from another thread.
class SettableProber final : public Prober {
 public:
  Network network() override {
    calls++;
    std::lock_guard lk(mu);
    return n;
  }
  void set(Network v) {
    std::lock_guard lk(mu);
    n = std::move(v);
  }
  std::atomic<int> calls{0};

 private:
  std::mutex mu;
  // Wi-Fi by default, so an enabled step serves unless the test changes something.
  Network n{"wifi", "Maison", "en0"};
};

// The stub transport, with its start and stop calls counted.
class CountingTransport final : public Transport {
 public:
  explicit CountingTransport(bool simulate) : stub(simulate) {}
  Counters counters() override { return stub.counters(); }
  Status start() override {
    starts++;
    return stub.start();
  }
  void stop() override {
    stops++;
    stub.stop();
  }
  // Public so that tests can ask running(), or drive the stub directly without touching the start
  // and stop counts.
  StubTransport stub;
  std::atomic<int> starts{0}, stops{0};
};

// A fixed start time makes the ends of pauses exact to the millisecond.
const SysTime t0 = fromUnixMillis(1'700'000'000'000);

// One controller with its fakes. The hook captures this, so a Rig must stay where it was built;
// changes has no lock, so read it only while no step runs in another thread.
struct Rig {
  std::shared_ptr<FakeBackend> be = std::make_shared<FakeBackend>();
  std::shared_ptr<SettableProber> probe = std::make_shared<SettableProber>();
  std::shared_ptr<CountingTransport> tr;
  std::unique_ptr<Manager> m;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(t0);
  int changes = 0;

  explicit Rig(bool simulate = false, std::chrono::milliseconds interval = 1h)
      : tr(std::make_shared<CountingTransport>(simulate)) {
    m = NewManager(be, probe, tr, interval);
    // The clock and the hook are set before any other call, as Manager requires.
    m->clock = clock;
    m->onChange = [this] {
      changes++;
      // Called outside the controller's lock: a snapshot from the hook must not wait on itself.
      (void)m->snapshot();
    };
  }
  // Runs in the calling thread, so the effects can be checked as soon as it returns.
  void step() { m->tick(Context::background()); }
};

TEST(Relay, Decide) {
  const Network wifi{"wifi", "", "en0"}, eth{"ethernet", "", "en5"};
  struct Case {
    const char* name;
    Network net;
    SysTime pausedUntil;
    double todayGb, capGb;
    Decision want;
  };
  // The "wins over" rows break two rules at once and so fix the order: pause, then network, then
  // cap. The edges differ: a pause ending at t0 is already over, since t0 < t0 is false, while 5.0
  // GB of 5 has reached the cap, since the test is >=.
  const std::vector<Case> cases = {
      {"wifi under the cap", wifi, {}, 1, 5, {"serve", ""}},
      {"ethernet", eth, {}, 0, 0, {"serve", ""}},
      {"paused until later", wifi, t0 + 1ms, 0, 5, {"pause", "paused"}},
      {"pause ends exactly now", wifi, t0, 0, 5, {"serve", ""}},
      {"pause over", wifi, t0 - 1min, 0, 5, {"serve", ""}},
      {"pause wins over the network", {"cellular", "", "en8"}, t0 + 1h, 9, 5, {"pause", "paused"}},
      {"cellular", {"cellular", "", "en8"}, {}, 0, 5, {"pause", "network"}},
      {"unknown", {"unknown", "", ""}, {}, 0, 5, {"pause", "network"}},
      {"network wins over the cap", {"unknown", "", ""}, {}, 9, 5, {"pause", "network"}},
      {"cap reached", wifi, {}, 5.0, 5, {"pause", "cap"}},
      {"cap passed", eth, {}, 7.5, 5, {"pause", "cap"}},
      {"just under the cap", wifi, {}, 4.999, 5, {"serve", ""}},
      {"no cap", wifi, {}, 1000, 0, {"serve", ""}},
      {"negative cap means none", wifi, {}, 1000, -1, {"serve", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(Decide(c.net, c.pausedUntil, c.todayGb, c.capGb, t0), c.want) << c.name;
}

TEST(Relay, NetworkForBackend) {
  EXPECT_EQ(networkForBackend("wifi"), "wifi");
  EXPECT_EQ(networkForBackend("ethernet"), "ethernet");
  EXPECT_EQ(networkForBackend("cellular"), "cellular");
  // A kind that is neither Wi-Fi nor Ethernet, even an empty one, is reported as cellular.
  EXPECT_EQ(networkForBackend("unknown"), "cellular");
  EXPECT_EQ(networkForBackend(""), "cellular");
}

// While it runs, the simulating stub adds 2,000,000 bytes up and 18,000,000 down at each
// counters() call, so the totals depend on how often they are read, not on time.
TEST(Relay, StubTransportCounters) {
  StubTransport real;
  ASSERT_TRUE(real.start());
  EXPECT_EQ(real.counters(), (Counters{0, 0}));  // the real system's stub never counts

  StubTransport sim(true);
  EXPECT_EQ(sim.counters(), (Counters{0, 0}));  // not running
  ASSERT_TRUE(sim.start());
  // A second start changes nothing: the next reading grows by one share, not two.
  ASSERT_TRUE(sim.start());
  EXPECT_EQ(sim.counters(), (Counters{2'000'000, 18'000'000}));
  EXPECT_EQ(sim.counters(), (Counters{4'000'000, 36'000'000}));
  sim.stop();
  sim.stop();
  EXPECT_FALSE(sim.running());
  EXPECT_EQ(sim.counters(), (Counters{4'000'000, 36'000'000}));  // never reset
  ASSERT_TRUE(sim.start());
  EXPECT_EQ(sim.counters(), (Counters{6'000'000, 54'000'000}));
}

// A Manager starts disabled, so tick() returns before it asks the service or the probe. snapshot()
// does not look at the flag and probes anyway.
TEST(Relay, DisabledStepDoesNothingButSnapshotStillProbes) {
  Rig r;
  r.step();
  EXPECT_EQ(r.be->relayCalls, 0);
  EXPECT_TRUE(r.be->sent().empty());
  EXPECT_EQ(r.probe->calls, 0);
  // Neither count goes down, so a sum of zero means that both are zero.
  EXPECT_EQ(r.tr->starts + r.tr->stops, 0);
  EXPECT_EQ(r.changes, 0);

  auto s = r.m->snapshot();
  EXPECT_EQ(r.probe->calls, 1);
  EXPECT_FALSE(s.enabled);
  EXPECT_FALSE(s.serving);
  EXPECT_EQ(s.reason, "");
  EXPECT_EQ(s.network, (Network{"wifi", "Maison", "en0"}));
}

// The defaults describe a step that serves: Wi-Fi, 1 GB of a 5 GB cap, no pause and the answer
// "serve". A case names only what differs from that, in its input or in the expected result.
struct StepCase {
  const char* name;
  Network net{"wifi", "Maison", "en0"};
  double capGb = 5;
  double todayGb = 1;
  std::chrono::minutes pause{0};
  Result<std::string> answer = std::string("serve");
  bool serving = true;
  std::string reason{};
  std::string hbNetwork = "wifi";
};

TEST(Relay, StepFollowsTheDecisionAndTheServiceAnswer) {
  const std::vector<StepCase> cases = {
      {.name = "serve on wifi"},
      {.name = "serve on ethernet", .net = {"ethernet", "", "en5"}, .hbNetwork = "ethernet"},
      {.name = "paused", .pause = 30min, .serving = false, .reason = "paused"},
      {.name = "cellular", .net = {"cellular", "", "en8"}, .serving = false, .reason = "network",
       .hbNetwork = "cellular"},
      {.name = "unknown network reported as cellular", .net = {"unknown", "", ""}, .serving = false,
       .reason = "network", .hbNetwork = "cellular"},
      {.name = "cap reached", .capGb = 5, .todayGb = 5.0, .serving = false, .reason = "cap"},
      {.name = "no cap", .capGb = 0, .todayGb = 500, .serving = true},
      {.name = "service says pause", .answer = std::string("pause"), .serving = false, .reason = "backend"},
      {.name = "service answer must be exactly serve", .answer = std::string("Serve"), .serving = false,
       .reason = "backend"},
      {.name = "service serve does not override a local pause", .net = {"unknown", "", ""},
       .answer = std::string("serve"), .serving = false, .reason = "network", .hbNetwork = "cellular"},
      {.name = "service serve does not override the user's pause", .pause = 5min, .serving = false,
       .reason = "paused"},
      {.name = "heartbeat fails", .answer = std::unexpected(Error("erreur 500")), .serving = false,
       .reason = "offline"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Rig for each case, so the heartbeats and changes counted below come from a single
    // step.
    Rig r;
    r.m->locate = [](const Context&) { return std::string("FR"); };
    r.probe->set(c.net);
    // The service's cap of 99 differs from the configured ones, so the check on s.capGb below
    // would notice if it were taken over.
    r.be->status = backend::RelayStatus{.enabled = true, .capGb = 99, .todayGb = c.todayGb};
    r.be->answer = c.answer;
    // configure() and pause() also post a kick, but no loop is running here, so the only step is
    // the explicit one.
    r.m->configure(true, "dev-1", c.capGb);
    if (c.pause.count() > 0) r.m->pause(c.pause);
    r.step();

    auto sent = r.be->sent();
    ASSERT_EQ(sent.size(), 1u);  // sent whatever the decision
    // The byte counts are 0 because this Rig's stub does not simulate traffic.
    EXPECT_EQ(sent[0], (backend::Heartbeat{"dev-1", c.hbNetwork, "FR", false, 0, 0}));
    auto s = r.m->snapshot();
    EXPECT_EQ(s.serving, c.serving);
    EXPECT_EQ(s.reason, c.reason);
    EXPECT_EQ(r.tr->stub.running(), c.serving);
    EXPECT_EQ(s.capGb, c.capGb);  // the configured cap, not the service's
    EXPECT_EQ(s.last.todayGb, c.todayGb);
    // Not serving with an empty reason is where it started.
    EXPECT_EQ(r.changes, c.serving || !c.reason.empty() ? 1 : 0);
  }
}

// The first step stores 5.0 GB, which reaches the cap of 5. If the failed call then cleared the
// status, the volume would fall to 0 and the second step would serve.
TEST(Relay, FailedStatusKeepsTheLastOne) {
  Rig r;
  r.be->status = backend::RelayStatus{.enabled = true, .todayGb = 5.0, .credits = 12};
  r.m->configure(true, "dev-1", 5);
  r.step();
  EXPECT_EQ(r.m->snapshot().reason, "cap");

  r.be->status = std::unexpected(transportError("connexion refusée"));
  r.step();
  auto s = r.m->snapshot();
  EXPECT_EQ(s.reason, "cap");  // still decided on the last status's volume
  EXPECT_EQ(s.last.credits, 12);
  EXPECT_EQ(r.be->relayCalls, 2);
  // A failed status call does not end the step: its heartbeat still goes out.
  EXPECT_EQ(r.be->sent().size(), 2u);
}

TEST(Relay, PauseAndResume) {
  Rig r;
  r.m->configure(true, "dev-1", 5);
  r.m->pause(30min);
  // 30 minutes are 1,800,000 ms.
  EXPECT_EQ(r.m->snapshot().pausedUntil, unixMillis(t0) + 1'800'000);
  r.step();
  EXPECT_EQ(r.m->snapshot().reason, "paused");
  // A paused device still sends its heartbeat.
  EXPECT_EQ(r.be->sent().size(), 1u);

  // This lands exactly on the end of the pause, which no longer counts as paused.
  r.clock->advance(30min);  // the pause has ended
  EXPECT_EQ(r.m->snapshot().pausedUntil, 0);
  r.step();
  auto s = r.m->snapshot();
  EXPECT_TRUE(s.serving);
  EXPECT_EQ(s.reason, "");

  r.m->pause(10min);
  r.step();
  EXPECT_EQ(r.m->snapshot().reason, "paused");
  // resume() only clears the pause and kicks; with no loop running, serving comes back with the
  // explicit step below.
  r.m->resume();
  EXPECT_EQ(r.m->snapshot().pausedUntil, 0);
  r.step();
  EXPECT_TRUE(r.m->snapshot().serving);
}

// setServing() calls start() or stop() at each step, which is how a transport that failed to start
// gets another try, but runs the hook only when the flag or the reason differs from before.
TEST(Relay, OnChangeOnlyOnChangesButTransportAtEveryStep) {
  Rig r;
  r.m->configure(true, "dev-1", 5);
  r.step();
  r.step();
  EXPECT_EQ(r.changes, 1);
  EXPECT_EQ(r.tr->starts, 2);

  r.probe->set({"cellular", "", "en8"});
  r.step();
  r.step();
  EXPECT_EQ(r.changes, 2);
  // Both steps on cellular stop the transport, though only the first one is a change.
  EXPECT_EQ(r.tr->stops, 2);

  // Same serving flag, other reason: a change.
  r.probe->set({"wifi", "Maison", "en0"});
  r.be->answer = std::string("pause");
  r.step();
  EXPECT_EQ(r.changes, 3);
  EXPECT_EQ(r.m->snapshot().reason, "backend");
}

TEST(Relay, HeartbeatFailureThenRecovery) {
  Rig r;
  r.m->configure(true, "dev-1", 5);
  r.be->answer = std::unexpected(transportError("délai dépassé"));
  r.step();
  EXPECT_EQ(r.m->snapshot().reason, "offline");
  r.be->answer = std::string("serve");
  r.step();
  auto s = r.m->snapshot();
  EXPECT_TRUE(s.serving);
  EXPECT_EQ(s.reason, "");
  // One change to "offline" and one to serving with an empty reason.
  EXPECT_EQ(r.changes, 2);
}

// A step reads the counters before it starts or stops the transport, and reports the difference
// from the reading before.
TEST(Relay, HeartbeatCountsTrafficSinceThePreviousStep) {
  Rig r(true);
  r.m->configure(true, "dev-1", 0);
  for (int i = 0; i < 3; ++i) r.step();  // serving from the first step on
  r.probe->set({"unknown", "", ""});
  r.step();  // counted while still serving, then stops
  r.step();
  std::vector<std::pair<uint64_t, uint64_t>> got;
  for (const auto& hb : r.be->sent()) got.emplace_back(hb.bytesUp, hb.bytesDown);
  // The readings up are 0, 2, 4, 6 and 6 million. The first comes before the transport starts; the
  // fourth still counts because the stop follows it; the fifth finds the stub stopped, so its
  // difference is 0.
  const std::vector<std::pair<uint64_t, uint64_t>> want = {
      {0, 0}, {2'000'000, 18'000'000}, {2'000'000, 18'000'000}, {2'000'000, 18'000'000}, {0, 0}};
  EXPECT_EQ(got, want);
}

TEST(Relay, FirstStepReportsTheWholeCounters) {
  // A transport that already counted before the controller's first step.
  Rig r(true);
  // Started on the stub itself. The two direct readings bring it to 4,000,000 up and 36,000,000
  // down, and the step's own reading makes the third. The controller's previous values start at 0,
  // so it reports the whole 6,000,000 and 54,000,000.
  ASSERT_TRUE(r.tr->stub.start());
  (void)r.tr->stub.counters();
  (void)r.tr->stub.counters();
  r.m->configure(true, "dev-1", 0);
  r.step();
  ASSERT_EQ(r.be->sent().size(), 1u);
  EXPECT_EQ(r.be->sent()[0].bytesUp, 6'000'000u);
  EXPECT_EQ(r.be->sent()[0].bytesDown, 54'000'000u);
}

TEST(Relay, DisablingStopsServingAndForgetsThePause) {
  Rig r;
  r.m->configure(true, "dev-1", 5);
  r.step();
  ASSERT_TRUE(r.m->snapshot().serving);
  r.m->pause(1h);
  // This stops serving without a step, which makes the second change; pause() alone made none.
  r.m->configure(false, "", 0);
  EXPECT_EQ(r.changes, 2);
  EXPECT_FALSE(r.tr->stub.running());
  auto s = r.m->snapshot();
  EXPECT_FALSE(s.serving);
  EXPECT_EQ(s.reason, "");
  EXPECT_EQ(s.pausedUntil, 0);

  // Had the one-hour pause been kept, it would show again here and hold back the next step.
  r.m->configure(true, "dev-1", 5);
  EXPECT_EQ(r.m->snapshot().pausedUntil, 0);
  r.step();
  EXPECT_TRUE(r.m->snapshot().serving);
}

TEST(Relay, DisabledDuringAStepStaysDisabled) {
  Rig r;
  r.m->configure(true, "dev-1", 5);
  // Switches sharing off while the step waits for its answer. configure() takes the controller's
  // locks, so this works only because tick() holds none of them during the call.
  r.be->onHeartbeat = [&](size_t) { r.m->configure(false, "", 0); };
  // The answer is still "serve", but tick() passes requireEnabled, so setServing() finds sharing
  // off and leaves the flag, the reason and the transport alone.
  r.step();
  auto s = r.m->snapshot();
  EXPECT_FALSE(s.serving);
  EXPECT_EQ(s.reason, "");
  EXPECT_FALSE(r.tr->stub.running());
  EXPECT_EQ(r.changes, 0);
}

// locate is left unset here. Calling an empty std::function throws, so tick() has to look before
// it calls.
TEST(Relay, WithoutLocateTheCountryIsEmpty) {
  Rig r;
  r.m->configure(true, "dev-1", 5);
  r.step();
  ASSERT_EQ(r.be->sent().size(), 1u);
  EXPECT_EQ(r.be->sent()[0].country, "");
}

TEST(Relay, WakeupHoldsOneSlot) {
  Wakeup w;
  // post() gives true when it fills the slot and false when a post already waits there, so three
  // posts make one wake-up.
  EXPECT_TRUE(w.post());
  EXPECT_FALSE(w.post());
  EXPECT_FALSE(w.post());
  // With the deadline already past neither wait can block: the first takes the waiting post, the
  // second finds the slot empty and times out.
  const auto past = SteadyClock::now() - 1s;
  EXPECT_EQ(w.wait(Context::background(), past), Wakeup::Result::woken);
  EXPECT_EQ(w.wait(Context::background(), past), Wakeup::Result::timeout);

  auto [ctx, cancel] = withCancel(Context::background());
  EXPECT_TRUE(w.post());
  cancel();
  // The end of the context wins over a post that is still waiting.
  EXPECT_EQ(w.wait(ctx, SteadyClock::now() + 1h), Wakeup::Result::done);

  // A waiter is woken by a post from another thread, and by the end of its context.
  Wakeup w2;
  // The post may come before or after wait() begins; the slot holds it, so the result is the same.
  std::thread poster([&] { w2.post(); });
  EXPECT_EQ(w2.wait(Context::background(), SteadyClock::now() + 1h), Wakeup::Result::woken);
  poster.join();
  auto [ctx2, cancel2] = withCancel(Context::background());
  std::thread canceller([c = cancel2] { c(); });
  EXPECT_EQ(w2.wait(ctx2, SteadyClock::now() + 1h), Wakeup::Result::done);
  canceller.join();
}

TEST(Relay, RunStepsAtEveryTickAndStopsTheTransport) {
  // With a 1 ms period on the fake clock, a tick falls due only when the test advances the time.
  // The kick from configure() waits in the slot, so one step needs no tick.
  Rig r(true, 1ms);
  r.m->configure(true, "dev-1", 0);
  auto [ctx, cancel] = withCancel(Context::background());
  std::thread loop([&, c = ctx] { r.m->run(c); });
  // One period at a time, each once the loop waits for it.
  while (r.be->sent().size() < 3 && r.clock->awaitWaiting()) r.clock->advance(1ms);
  EXPECT_TRUE(r.be->waitSent(3));
  // The transport starts after the heartbeat of its step. Once the third heartbeat is out the
  // first step has surely finished, so this holds even if the third step is still going on.
  EXPECT_TRUE(r.tr->stub.running());
  cancel();
  // run() stops the transport as its last act, so the check must come after the join.
  loop.join();
  EXPECT_FALSE(r.tr->stub.running());
}

// The probe may run commands for seconds: a snapshot probing meanwhile holds up no other call.
TEST(Relay, SnapshotProbesOutsideTheLock) {
  // Holds a probe open until the test releases it. The wait gives up mu, so the test can watch
  // inProbe and set released meanwhile.
  struct BlockingProber : Prober {
    std::mutex mu;
    std::condition_variable cv;
    bool inProbe = false, released = false;
    Network network() override {
      std::unique_lock lk(mu);
      inProbe = true;
      cv.notify_all();
      cv.wait(lk, [&] { return released; });
      return Network{"wifi", "", "en0"};
    }
  };
  auto probe = std::make_shared<BlockingProber>();
  auto m = NewManager(std::make_shared<FakeBackend>(), probe, std::make_shared<StubTransport>(), 1h);
  std::thread snap([&] { EXPECT_EQ(m->snapshot().network.kind, "wifi"); });
  {
    std::unique_lock lk(probe->mu);
    // Makes sure the snapshot is inside the probe before the other calls are made; without this
    // they might run first and prove nothing.
    ASSERT_TRUE(probe->cv.wait_for(lk, 10s, [&] { return probe->inProbe; }));
  }
  std::atomic<bool> configured{false};
  // In its own thread, so that a controller holding its lock during the probe fails the check
  // below instead of hanging the test here.
  std::thread other([&] {
    m->configure(true, "dev-1", 5);
    m->pause(10min);
    configured = true;
  });
  EXPECT_TRUE(eventually([&] { return configured.load(); })) << "configure waited for the probe";
  {
    std::lock_guard lk(probe->mu);
    // Must come before the joins: the snapshot's thread cannot end until the probe returns.
    probe->released = true;
  }
  probe->cv.notify_all();
  snap.join();
  other.join();
}

TEST(Relay, KicksDuringAStepMakeOneMoreStep) {
  Rig r(false, 1h);  // no tick falls due during the test
  auto [ctx, cancel] = withCancel(Context::background());
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool inFirst = false, released = false;
  // The first heartbeat holds its step open until the test lets go; the next one cancels the
  // context from inside the step, and run() sees that once the step is over.
  r.be->onHeartbeat = [&, c = cancel](size_t n) {
    if (n == 1) {
      std::unique_lock lk(gateMu);
      inFirst = true;
      gateCv.notify_all();
      gateCv.wait(lk, [&] { return released; });
    } else {
      c();  // end the loop after this step
    }
  };
  std::thread loop([&, c = ctx] { r.m->run(c); });
  // It does not matter whether the loop already waits: the slot keeps the kick until it does.
  r.m->configure(true, "dev-1", 5);  // its kick takes the first step
  {
    std::unique_lock lk(gateMu);
    // By now the loop has taken the kick from configure(). Kicks sent earlier could merge into
    // that one and leave no second step.
    ASSERT_TRUE(gateCv.wait_for(lk, 10s, [&] { return inFirst; }));
  }
  r.m->kick();
  r.m->kick();
  r.m->kick();
  {
    std::lock_guard lk(gateMu);
    released = true;
  }
  gateCv.notify_all();
  // Returns only after a second step, since it is that step which cancels the context.
  loop.join();
  EXPECT_EQ(r.be->sent().size(), 2u);
}

}  // namespace
}  // namespace tormel::relay
