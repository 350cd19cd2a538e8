#include "engine/engine.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/fake_clock.h"
#include "base/files.h"
#include "base/temp_dir.h"
#include "tunnel/mock.h"

namespace tormel::engine {

namespace {

using namespace std::chrono_literals;

// Answers every operation with a refusal, except the account and the token.
class FakeBackend : public backend::Backend {
 public:
  Result<backend::User> meResult = fail("non prévu");
  int meCalls = 0;
  std::string token;

  Result<backend::User> me(const Context&) override {
    ++meCalls;
    return meResult;
  }
  void setToken(const std::string& t) override { token = t; }

  Result<std::string> checkout(const Context&, const std::string&) override { return no(); }
  Result<backend::Connection> connect(const Context&, const std::string&, const std::string&, const std::string&) override { return no(); }
  Result<backend::Provisioning> connectStatus(const Context&, const std::string&) override { return no(); }
  Result<std::optional<std::vector<backend::Country>>> countries(const Context&) override { return no(); }
  Status deleteDevice(const Context&, const std::string&) override { return no(); }
  Result<std::vector<backend::Device>> devices(const Context&) override { return no(); }
  Status disconnect(const Context&, const std::string&) override { return no(); }
  Result<std::string> heartbeat(const Context&, const backend::Heartbeat&) override { return no(); }
  std::string host() override { return ""; }
  Status logout(const Context&) override { return no(); }
  Result<std::vector<backend::Plan>> plans(const Context&) override { return no(); }
  Result<std::string> portal(const Context&) override { return no(); }
  Result<backend::Receipt> receipt(const Context&, const std::string&) override { return no(); }
  Result<int64_t> redeem(const Context&, const std::string&) override { return no(); }
  Result<std::string> registerDevice(const Context&, const backend::DeviceRegistration&) override { return no(); }
  Status reject(const Context&, const std::string&, const std::string&) override { return no(); }
  Result<backend::RelayStatus> relay(const Context&) override { return no(); }
  Result<backend::HubInfo> relayHub(const Context&, const std::string&) override { return no(); }
  Status requestCode(const Context&, const std::string&, const std::string&) override { return no(); }
  Status setRelay(const Context&, const backend::RelayUpdate&) override { return no(); }
  Status signReceipt(const Context&, const std::string&, const std::string&) override { return no(); }
  Result<backend::Verified> verify(const Context&, const std::string&, const std::string&, const std::string&) override { return no(); }
  Result<std::vector<backend::RegistryVersion>> versions(const Context&) override { return no(); }

 private:
  static std::unexpected<Error> no() { return fail("non prévu"); }
};

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = std::make_shared<FakeBackend>();
    tunnel_ = tunnel::NewMock(214);
    killSwitch_ = std::make_shared<tunnel::MockKillSwitch>();
  }

  Options options() {
    Options o;
    o.backend = backend_;
    o.tunnel = tunnel_;
    o.killSwitch = killSwitch_;
    o.settings = std::shared_ptr<settings::Store>(std::move(*settings::Store::open(heldDir(dir_))));
    o.session = std::shared_ptr<settings::Session>(std::move(*settings::Session::openSession(heldDir(dir_))));
    o.dir = dir_;
    o.dataDir = heldDir(dir_);
    o.timing.relayTick = 1ms;
    o.clock = clock_;  // nothing ticks unless a test moves it
    return o;
  }

  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  TempDir tmp_{"tormel-engine"};
  const std::string dir_ = tmp_.path();
  std::shared_ptr<FakeBackend> backend_;
  std::shared_ptr<tunnel::Mock> tunnel_;
  std::shared_ptr<tunnel::MockKillSwitch> killSwitch_;
};

TEST_F(EngineTest, FreshStateWritesEveryKey) {
  auto o = options();
  o.mock = true;
  Engine e(o);
  EXPECT_EQ(json::encode(e.snapshot()),
            R"({"status":"signedOut","mode":"","proxy":null,"replaced":"","mock":true,"user":null,"deviceId":"",)"
            R"("sessionId":"","country":null,"gateway":null,"exit":null,"route":null,"connectedAt":0,)"
            R"("stats":{"rxBytes":0,"txBytes":0,"latencyMs":0},"preparing":null,"blocked":null,"offline":null,)"
            R"("switch":null,"killSwitch":{"enabled":true,"active":false},"publicIp":null,"error":null,"recents":[]})");
}

TEST_F(EngineTest, TimingAllZeroMeansDefaults) {
  auto o = options();
  o.timing = Timing{};
  Engine defaults(o);
  EXPECT_EQ(defaults.options().timing, DefaultTiming());
  EXPECT_EQ(DefaultTiming().stale, 180s);
  o.timing = Timing{.relayTick = 5s};
  Engine partial(o);
  EXPECT_EQ(partial.options().timing, (Timing{.relayTick = 5s}));
}

TEST_F(EngineTest, InitResumesStoredSignIn) {
  struct Case {
    const char* name;
    std::string token;
    Result<backend::User> me;
    std::string wantStatus;
    bool wantUser;
    bool sessionKept;
    int wantCalls;
  } cases[] = {
      {"no token", "", backend::User{}, "signedOut", false, true, 0},
      {"valid", "tok", backend::User{.email = "a@b.c"}, "disconnected", true, true, 1},
      {"unauthorized", "tok", fail(backend::apiError(401, "unauthorized", "")), "signedOut", false, false, 1},
      {"unreachable", "tok", fail(transportError("connection refused")), "disconnected", false, true, 1},
      {"forbidden", "tok", fail(backend::apiError(403, "forbidden", "")), "disconnected", false, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_ + "/session.json");
    auto o = options();
    if (!c.token.empty()) {
      ASSERT_TRUE(o.session->set(c.token, "a@b.c", "dev-1"));
    }
    backend_->meResult = c.me;
    backend_->meCalls = 0;
    backend_->token = "unset";
    Engine e(o);
    e.init(Context::background());
    auto s = e.snapshot();
    EXPECT_EQ(s.status, c.wantStatus);
    EXPECT_EQ(static_cast<bool>(s.user), c.wantUser);
    EXPECT_EQ(backend_->meCalls, c.wantCalls);
    EXPECT_EQ(o.session->get().token.empty(), !c.sessionKept || c.token.empty());
    if (c.wantStatus == "disconnected") {
      EXPECT_EQ(s.deviceId, "dev-1");
      EXPECT_EQ(backend_->token, "tok");
    }
    if (std::string(c.name) == "unauthorized") {
      EXPECT_EQ(backend_->token, "");
    }
  }
}

TEST_F(EngineTest, InitRestoresAStaleSystemProxyFirst) {
  // Records when it was asked, and fails: the sign-in is resumed all the same.
  struct StaleManager : sysproxy::Manager {
    FakeBackend* backend;
    int meCallsBefore = -1;
    bool active() override { return false; }
    Status apply(const std::string&, int64_t) override { return ok(); }
    Status restore() override { return ok(); }
    Status restoreStale() override {
      meCallsBefore = backend->meCalls;
      return fail("networksetup absent");
    }
  };
  auto sys = std::make_shared<StaleManager>();
  sys->backend = backend_.get();
  auto o = options();
  o.sysProxy = sys;
  ASSERT_TRUE(o.session->set("tok", "a@b.c", "dev-1"));
  backend_->meResult = backend::User{.email = "a@b.c"};
  Engine e(o);
  testing::internal::CaptureStderr();
  e.init(Context::background());
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(sys->meCallsBefore, 0);
  EXPECT_NE(log.find("proxy système : restauration impossible : networksetup absent\n"), std::string::npos) << log;
  EXPECT_EQ(e.snapshot().status, kDisconnected);
}

TEST_F(EngineTest, RunShutsDownWhenContextEnds) {
  Engine e(options());
  ASSERT_TRUE(tunnel_->up(Context::background(), {}));
  ASSERT_TRUE(killSwitch_->arm(Context::background(), {}));
  auto [ctx, cancel] = withCancel(Context::background());
  std::thread runner([&] { e.run(ctx); });
  cancel();
  runner.join();
  EXPECT_FALSE(killSwitch_->armed());
  EXPECT_EQ(backend_->meCalls, 0);  // the service is not told
}

}  // namespace
}  // namespace tormel::engine
