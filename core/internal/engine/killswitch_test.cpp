// The kill-switch policy on its own (what it lets through, its decisions and their order), then the
// kill switch as the engine drives it.
#include <future>

#include "base/eventually.h"
#include "base/fake_runner.h"
#include "engine/flow_fixture_test.h"
#include "tunnel/pf_killswitch.h"

namespace tormel::engine::flowtest {
namespace {

TEST(LookupHost, LiteralsAsTheyAreNamesThroughTheResolver) {
  struct Case {
    std::string host;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"203.0.113.9", {"203.0.113.9"}},
      {"2001:db8::1", {"2001:db8::1"}},
      {"fe80::1%en0", {"fe80::1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(texts(lookupHost(c.host)), c.want) << c.host;
  // localhost comes from the hosts file, so no query leaves the machine.
  auto local = texts(lookupHost("localhost"));
  EXPECT_NE(std::find(local.begin(), local.end(), "127.0.0.1"), local.end());
  EXPECT_EQ(std::set<std::string>(local.begin(), local.end()).size(), local.size());  // no repeats
}

// The policy over a recording kill switch, with the service host, the relay's bypass and the running
// connection's target set by the test.
class PolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_ = std::shared_ptr<settings::Store>(std::move(*settings::Store::open(heldDir(tmp_.path()))));
    policy_ = std::make_unique<KillSwitchPolicy>(KillSwitchPolicy::Parts{
        .killSwitch = ks_,
        .serviceHost = [this] { return host_; },
        .settings = settings_,
        .relayBypass = [this] { return bypass_; },
        .target = [this] { return target_; }});
    // A name is looked up by the test; literals go through as they are.
    policy_->hostLookup = [this](const std::string& host) {
      asked_.push_back(host);
      if (host == "api.tormel.test") return std::vector<net::IPAddr>{ip("192.0.2.1"), ip("2001:db8::2")};
      return lookupHost(host);
    };
  }
  static net::IPAddr ip(const char* text) { return *net::IPAddr::parse(text); }
  void setPreference(bool on) { ASSERT_TRUE(settings_->patch(on ? R"({"killSwitch":true})" : R"({"killSwitch":false})")); }
  // Holds the next host lookup until released: a decision stays half-way, outside the policy's lock.
  void holdNextLookup() {
    auto released = release_.get_future().share();
    policy_->hostLookup = [this, released](const std::string&) {
      if (hold_.exchange(false)) {
        entered_.set_value();
        released.wait();
      }
      return std::vector<net::IPAddr>{};
    };
  }

  TempDir tmp_{"tormel-policy"};
  std::shared_ptr<settings::Store> settings_;
  std::shared_ptr<WatchedKillSwitch> ks_ = std::make_shared<WatchedKillSwitch>();
  std::string host_;
  std::pair<std::string, std::string> bypass_;
  std::optional<KillSwitchTarget> target_;
  std::vector<std::string> asked_;
  std::unique_ptr<KillSwitchPolicy> policy_;
  std::atomic<bool> hold_{true};
  std::promise<void> entered_, release_;
  const Context ctx_ = Context::background();
};

TEST_F(PolicyTest, ArmingAllowsTheServiceFirstThenTheAddressesAndTheBypass) {
  struct Case {
    const char* name;
    std::string host;
    std::pair<std::string, std::string> bypass;
    std::vector<std::string> allow;
  } cases[] = {
      {"no service host", "", {}, {"203.0.113.10"}},
      {"service address", "198.51.100.7", {}, {"198.51.100.7", "203.0.113.10"}},
      // A name's answers are all kept, in the resolver's order.
      {"service name", "api.tormel.test", {}, {"192.0.2.1", "2001:db8::2", "203.0.113.10"}},
      {"relay serving", "198.51.100.7", {"en0", "501"}, {"198.51.100.7", "203.0.113.10"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_ = c.host;
    bypass_ = c.bypass;
    policy_->arm(ctx_, {ip("203.0.113.10")}, "utun4");
    ASSERT_TRUE(ks_->armed());
    const tunnel::Policy p = ks_->policies().back();
    EXPECT_EQ(texts(p.allow), c.allow);
    EXPECT_EQ(p.interface, "utun4");
    EXPECT_EQ(std::pair(p.bypassInterface, p.bypassUser), c.bypass);
    EXPECT_EQ(asked_.back(), c.host);
  }
  // With the preference off nothing is armed.
  ASSERT_TRUE(policy_->disarm(ctx_));
  setPreference(false);
  const size_t before = ks_->policies().size();
  policy_->arm(ctx_, {ip("203.0.113.10")}, "utun4");
  EXPECT_FALSE(ks_->armed());
  EXPECT_EQ(ks_->policies().size(), before);
}

// What a new connection and a refused gateway do to the switch, by whether the mode is guarded.
TEST_F(PolicyTest, ConnectionStepsFollowTheModesGuard) {
  struct Case {
    const char* name;
    bool armedBefore;
    std::function<void(KillSwitchPolicy&, const Context&)> step;
    bool armedAfter;
  } cases[] = {
      {"unguarded mode starting opens the switch", true, [](auto& p, auto& c) { p.starting(c, false, false); }, false},
      {"guarded mode after a live connection opens it", true, [](auto& p, auto& c) { p.starting(c, true, true); }, false},
      // After a refused or preparing attempt the switch stays closed until the new attempt arms it.
      {"guarded mode after a refusal keeps it", true, [](auto& p, auto& c) { p.starting(c, true, false); }, true},
      {"guarded mode from open stays open", false, [](auto& p, auto& c) { p.starting(c, true, false); }, false},
      {"refused in a guarded mode closes it", false, [](auto& p, auto& c) { p.refused(c, true); }, true},
      {"refused in an unguarded mode leaves it", false, [](auto& p, auto& c) { p.refused(c, false); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(policy_->disarm(ctx_));
    if (c.armedBefore) policy_->arm(ctx_, {ip("203.0.113.10")}, "utun4");
    const size_t before = ks_->policies().size();
    c.step(*policy_, ctx_);
    EXPECT_EQ(ks_->armed(), c.armedAfter);
    if (!c.armedBefore && c.armedAfter) {
      // Only the service stays reachable: no address, no interface.
      ASSERT_EQ(ks_->policies().size(), before + 1);
      EXPECT_TRUE(ks_->policies().back().allow.empty());
      EXPECT_EQ(ks_->policies().back().interface, "");
    }
  }
  setPreference(false);
  ASSERT_TRUE(policy_->disarm(ctx_));
  policy_->refused(ctx_, true);
  EXPECT_FALSE(ks_->armed());
}

TEST_F(PolicyTest, PreferenceAndRearmFollowTheRunningTarget) {
  // On without a connection that needs it: nothing to arm.
  policy_->applySetting(ctx_);
  EXPECT_FALSE(ks_->armed());

  target_ = KillSwitchTarget{{ip("203.0.113.10")}, "utun4"};
  policy_->applySetting(ctx_);
  ASSERT_TRUE(ks_->armed());
  EXPECT_EQ(texts(ks_->policies().back().allow), std::vector<std::string>{"203.0.113.10"});
  EXPECT_EQ(ks_->policies().back().interface, "utun4");

  // Re-arming takes the relay's bypass as it is now.
  bypass_ = {"en0", "501"};
  policy_->rearm(ctx_);
  EXPECT_EQ(ks_->policies().back().bypassInterface, "en0");

  // Following the stored preference acts only when it changed since it was applied last.
  const size_t before = ks_->policies().size();
  policy_->followSetting(ctx_);
  EXPECT_EQ(ks_->policies().size(), before);
  setPreference(false);
  policy_->followSetting(ctx_);
  EXPECT_FALSE(ks_->armed());
  policy_->rearm(ctx_);  // a disarmed switch stays disarmed
  EXPECT_FALSE(ks_->armed());
  setPreference(true);
  policy_->followSetting(ctx_);
  EXPECT_TRUE(ks_->armed());
}

// An arming decided before a disarm but finishing after it must not close the network again.
TEST_F(PolicyTest, AnArmingOvertakenByADisarmIsDropped) {
  target_ = KillSwitchTarget{{ip("203.0.113.10")}, "utun4"};
  policy_->applySetting(ctx_);
  ASSERT_TRUE(ks_->armed());
  const size_t before = ks_->policies().size();
  holdNextLookup();
  std::thread late([&] { policy_->rearm(ctx_); });
  entered_.get_future().wait();
  bool shownWhileDisarming = true;
  ASSERT_TRUE(policy_->disarm(ctx_, [&] { shownWhileDisarming = ks_->armed(); }));
  EXPECT_FALSE(shownWhileDisarming);  // the state change runs once the switch is open
  release_.set_value();
  late.join();
  EXPECT_FALSE(ks_->armed());
  EXPECT_EQ(ks_->policies().size(), before);
}

TEST_F(PolicyTest, AnArmingOvertakenByTurningThePreferenceOffIsDropped) {
  target_ = KillSwitchTarget{{ip("203.0.113.10")}, "utun4"};
  holdNextLookup();
  std::thread late([&] { policy_->applySetting(ctx_); });
  entered_.get_future().wait();
  setPreference(false);
  policy_->applySetting(ctx_);
  release_.set_value();
  late.join();
  EXPECT_FALSE(ks_->armed());
  EXPECT_TRUE(ks_->policies().empty());
}

// Fail closed: a disarm the packet filter refused leaves the switch armed and is logged; the state
// change still runs, and the next disarm tries again.
TEST_F(PolicyTest, FailedDisarmKeepsTheSwitchArmed) {
  policy_->arm(ctx_, {}, "");
  ks_->set(ks_->disarmFails, [] { return Status(tormel::fail("pfctl : exit status 1")); });
  bool ran = false;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(policy_->disarm(ctx_, [&] { ran = true; }));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("coupure d'urgence : levée impossible : pfctl : exit status 1"), std::string::npos) << log;
  EXPECT_TRUE(ran);
  EXPECT_TRUE(ks_->armed());
  ks_->set(ks_->disarmFails, nullptr);
  EXPECT_TRUE(policy_->disarm(ctx_));
  EXPECT_FALSE(ks_->armed());
}

// ---- the kill switch as the engine drives it ----

TEST_F(FlowTest, PolicyAllowsTheServiceFirstThenTheGateway) {
  backend_->hostName = "198.51.100.7";
  start();
  connect("FR");
  auto pol = ks_->policies();
  ASSERT_EQ(pol.size(), 1u);
  EXPECT_EQ(texts(pol[0].allow), (std::vector<std::string>{"198.51.100.7", "203.0.113.10"}));
}

TEST_F(FlowTest, PreferenceChangesApplyToTheRunningConnection) {
  Engine& e = start();
  // Nothing is armed while disconnected, even when the preference is turned on.
  e.applyKillSwitchSetting();
  EXPECT_FALSE(ks_->armed());

  connect("FR");
  ASSERT_TRUE(ks_->armed());
  ASSERT_TRUE(settings_->patch(R"({"killSwitch":false})"));
  e.applyKillSwitchSetting();
  EXPECT_FALSE(ks_->armed());
  e.rearmKillSwitch();  // a disarmed kill switch stays disarmed
  EXPECT_FALSE(ks_->armed());

  ASSERT_TRUE(settings_->patch(R"({"killSwitch":true})"));
  size_t before = ks_->policies().size();
  e.applyKillSwitchSetting();
  ASSERT_TRUE(ks_->armed());
  ASSERT_EQ(ks_->policies().size(), before + 1);
  EXPECT_EQ(texts(ks_->policies().back().allow), std::vector<std::string>{"203.0.113.10"});
  EXPECT_EQ(ks_->policies().back().interface, "mock0");

  e.rearmKillSwitch();  // armed: armed again with the same exceptions
  EXPECT_EQ(ks_->policies().size(), before + 2);
  EXPECT_EQ(ks_->policies().back().interface, "mock0");
}

// Fail closed: a disarm the packet filter refused leaves the switch armed, says so in the state, and
// the next disarm tries again.
TEST_F(FlowTest, FailedDisarmKeepsTheSwitchArmedAndSaysSo) {
  Engine& e = start();
  connect("FR");
  ks_->set(ks_->disarmFails, [] { return Status(tormel::fail("pfctl -a com.apple/250.TormelKillSwitch -F all : exit status 1")); });
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(e.disconnect(Context::background()));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("coupure d'urgence : levée impossible : pfctl"), std::string::npos) << log;
  State s = e.snapshot();
  EXPECT_EQ(s.status, kDisconnected);
  EXPECT_TRUE(ks_->armed());
  EXPECT_TRUE(s.killSwitch.active);

  ks_->set(ks_->disarmFails, nullptr);
  ASSERT_TRUE(e.disconnect(Context::background()));
  EXPECT_FALSE(ks_->armed());
  EXPECT_FALSE(e.snapshot().killSwitch.active);
}

// Two preference changes at once: the kill switch ends as the value stored last says, in every round.
TEST_F(FlowTest, ConcurrentPreferenceChangesEndAsTheLastStored) {
  Engine& e = start();
  connect("FR");
  // Each change is written to disk: a few dozen rounds keep this quick.
  for (int round = 0; round < 30; ++round) {
    std::atomic<int> ready{0};
    auto change = [&](const char* body) {
      ++ready;
      while (ready < 2) std::this_thread::yield();
      EXPECT_TRUE(e.patchSettings(body));
    };
    std::thread off(change, R"({"killSwitch":false})");
    std::thread on(change, R"({"killSwitch":true})");
    off.join();
    on.join();
    ASSERT_EQ(ks_->armed(), settings_->get().killSwitch) << "round " << round;
    ASSERT_EQ(e.snapshot().killSwitch.active, ks_->armed()) << "round " << round;
    ASSERT_TRUE(e.patchSettings(R"({"killSwitch":true})"));
    ASSERT_TRUE(ks_->armed());
  }
}

// A packet-filter command that hangs while the flow arms the switch holds up neither a disconnect nor
// anything else: the flow's context ends the command.
TEST_F(FlowTest, HungArmingDoesNotWedgeDisconnect) {
  Engine& e = start();
  std::mutex mu;
  std::condition_variable cv;
  bool hung = false;
  ks_->set(ks_->onArm, [&](const Context& ctx) {
    {
      std::lock_guard lk(mu);
      hung = true;
    }
    cv.notify_all();
    ctx.wait();  // only the end of its context stops it
  });
  ASSERT_TRUE(e.connectMode("FR", "vpn"));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return hung; }));
  }
  auto done = std::async(std::launch::async, [&] { return e.disconnect(Context::background()); });
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "disconnect waits for the hung command";
  EXPECT_TRUE(done.get());
  EXPECT_EQ(e.snapshot().status, kDisconnected);
  EXPECT_FALSE(tunnel_->isUp);
  ks_->set(ks_->onArm, nullptr);
}

// Readers of the state never wait for the packet filter: while the real kill switch's pfctl hangs, a
// state change, a snapshot and a new event stream all go through.
TEST_F(FlowTest, StateReadersDoNotWaitForAHungPacketFilter) {
  FakeRunner pfctl;
  std::atomic<bool> hung{false};
  pfctl.setHandler(FakeRunner::ContextHandler([&](const Context& ctx, const Command&) {
    hung = true;
    ctx.wait();
    return RunResult{.err = ctx.err()};
  }));
  auto o = options();
  o.killSwitch = std::make_shared<tunnel::PfKillSwitch>(*o.dataDir, pfctl);
  Engine& e = start(std::move(o));
  ASSERT_TRUE(e.connectMode("FR", "vpn"));
  ASSERT_TRUE(eventually([&] { return hung.load(); }));

  auto readers = std::async(std::launch::async, [&] {
    EXPECT_TRUE(e.patchSettings(R"({"theme":"dark"})"));  // a state change
    auto [q, unsub] = e.subscribe();
    EXPECT_EQ(q->tryPop()->name, "state");
    unsub();
    return e.snapshot().killSwitch.active;
  });
  ASSERT_EQ(readers.wait_for(10s), std::future_status::ready) << "a reader waited for pfctl";
  EXPECT_FALSE(readers.get());
  ASSERT_TRUE(e.disconnect(Context::background()));  // ends the flow, and with it the hung command
}

}  // namespace
}  // namespace tormel::engine::flowtest
