// The kill-switch policy and the order of kill-switch decisions.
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

TEST_F(FlowTest, PolicyAllowsTheServiceFirstThenTheGateway) {
  backend_->hostName = "198.51.100.7";
  start();
  connect("FR");
  auto pol = ks_->policies();
  ASSERT_EQ(pol.size(), 1u);
  EXPECT_EQ(texts(pol[0].allow), (std::vector<std::string>{"198.51.100.7", "203.0.113.10"}));

  // A service name is resolved by the engine's host lookup, every answer kept in order.
  Engine& e = start();
  backend_->hostName = "api.tormel.test";
  std::vector<std::string> asked;
  FlowTestAccess::setHostLookup(e, [&](const std::string& host) {
    asked.push_back(host);
    return std::vector<net::IPAddr>{*net::IPAddr::parse("192.0.2.1"), *net::IPAddr::parse("2001:db8::2")};
  });
  connect("DE");
  EXPECT_EQ(texts(ks_->policies().back().allow),
            (std::vector<std::string>{"192.0.2.1", "2001:db8::2", "203.0.113.10"}));
  EXPECT_EQ(asked.back(), "api.tormel.test");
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

// An arming decided before a disconnect but finishing after it must not close the network again.
TEST_F(FlowTest, AnArmingOvertakenByADisconnectIsDropped) {
  Engine& e = start();
  connect("FR");
  std::promise<void> entered, release;
  auto releasedF = release.get_future().share();
  std::atomic<bool> hold{true};
  FlowTestAccess::setHostLookup(e, [&, releasedF](const std::string&) {
    if (hold.exchange(false)) {
      entered.set_value();
      releasedF.wait();
    }
    return std::vector<net::IPAddr>{};
  });
  size_t before = ks_->policies().size();
  std::thread late([&] { e.rearmKillSwitch(); });
  entered.get_future().wait();
  ASSERT_TRUE(e.disconnect(Context::background()));
  EXPECT_FALSE(ks_->armed());
  release.set_value();
  late.join();
  EXPECT_FALSE(ks_->armed());
  EXPECT_EQ(ks_->policies().size(), before);
  EXPECT_FALSE(e.snapshot().killSwitch.active);
}

TEST_F(FlowTest, AnArmingOvertakenByTurningThePreferenceOffIsDropped) {
  Engine& e = start();
  connect("FR");
  std::promise<void> entered, release;
  auto releasedF = release.get_future().share();
  std::atomic<bool> hold{true};
  FlowTestAccess::setHostLookup(e, [&, releasedF](const std::string&) {
    if (hold.exchange(false)) {
      entered.set_value();
      releasedF.wait();
    }
    return std::vector<net::IPAddr>{};
  });
  std::thread late([&] { e.applyKillSwitchSetting(); });
  entered.get_future().wait();
  ASSERT_TRUE(settings_->patch(R"({"killSwitch":false})"));
  e.applyKillSwitchSetting();
  release.set_value();
  late.join();
  EXPECT_FALSE(ks_->armed());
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
