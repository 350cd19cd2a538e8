#include "engine/engine.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/fake_clock.h"
#include "base/files.h"
#include "base/temp_dir.h"
#include "tunnel/mock.h"

namespace tormel::engine {

// Forwards to the engine's own update and emit, so a test can change the state or publish an event
// without going through a sign-in or a connection. It stands outside the unnamed namespace below
// and therefore has external linkage.
struct EngineTestAccess {
  static void update(Engine& e, const std::function<void(State&)>& fn) { e.update(fn); }
  template <class T>
  static void emit(Engine& e, const std::string& name, const T& data) {
    e.emit(name, data);
  }
};

namespace {

using namespace std::chrono_literals;

// Answers every operation with a refusal, except the account and the token.
class FakeBackend : public backend::Backend {
 public:
  // A refusal until a test sets it, so an unexpected call to me cannot pass for a sign-in.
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
  // Returns the bare unexpected value rather than a Result, because that converts to the Status
  // and to the Result<T> types of the overrides above.
  static std::unexpected<Error> no() { return fail("non prévu"); }
};

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = std::make_shared<FakeBackend>();
    tunnel_ = tunnel::NewMock(214);
    killSwitch_ = std::make_shared<tunnel::MockKillSwitch>();
  }

  // Opens the settings and the session from dir_ again at each call, while the fakes and the clock
  // are shared. A test must therefore arrange the files on disk before calling it, and the fakes'
  // counters carry over from one engine to the next.
  Options options() {
    Options o;
    o.backend = backend_;
    o.tunnel = tunnel_;
    o.killSwitch = killSwitch_;
    o.settings = std::shared_ptr<settings::Store>(std::move(*settings::Store::open(heldDir(dir_))));
    o.session = std::shared_ptr<settings::Session>(std::move(*settings::Session::openSession(heldDir(dir_))));
    o.dir = dir_;
    o.dataDir = heldDir(dir_);
    // One non-zero duration is enough for the engine to take the timing as given instead of the
    // defaults, as TimingAllZeroMeansDefaults checks.
    o.timing.relayTick = 1ms;
    o.clock = clock_;  // nothing ticks unless a test moves it
    return o;
  }

  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  TempDir tmp_{"tormel-engine"};
  // Initialised from tmp_, so it must stay declared after it: members are built in declaration
  // order.
  const std::string dir_ = tmp_.path();
  std::shared_ptr<FakeBackend> backend_;
  std::shared_ptr<tunnel::Mock> tunnel_;
  std::shared_ptr<tunnel::MockKillSwitch> killSwitch_;
};

// Compares the whole encoded text, so a key that is dropped, renamed or moved fails here, and so
// does an unset object that is left out instead of written as null.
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
  // Replaces the 1ms tick that options() sets, which would otherwise keep the defaults from
  // applying.
  o.timing = Timing{};
  Engine defaults(o);
  EXPECT_EQ(defaults.options().timing, DefaultTiming());
  EXPECT_EQ(DefaultTiming().stale, 180s);
  // A single duration set means no filling in: the other fields must come back as they were given,
  // not as defaults.
  o.timing = Timing{.relayTick = 5s};
  Engine partial(o);
  EXPECT_EQ(partial.options().timing, (Timing{.relayTick = 5s}));
}

// Only the 401 drops the stored session. With a 403 or a transport error the engine keeps the
// token and ends up disconnected, without a user, so a service that cannot be reached does not
// sign anyone out.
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
    // Must come before options(), which opens the session: the token stored by the previous case
    // would otherwise be resumed by this one.
    std::filesystem::remove(dir_ + "/session.json");
    auto o = options();
    if (!c.token.empty()) {
      ASSERT_TRUE(o.session->set(c.token, "a@b.c", "dev-1"));
    }
    backend_->meResult = c.me;
    backend_->meCalls = 0;
    // A marker that no case expects. Without it, the "tok" left by one case would satisfy the next
    // even if init never handed over the token.
    backend_->token = "unset";
    Engine e(o);
    e.init(Context::background());
    auto s = e.snapshot();
    EXPECT_EQ(s.status, c.wantStatus);
    EXPECT_EQ(static_cast<bool>(s.user), c.wantUser);
    EXPECT_EQ(backend_->meCalls, c.wantCalls);
    // The "no token" case has sessionKept true but nothing to keep, hence the second condition:
    // !true || true expects an empty token, as !false does for "unauthorized".
    EXPECT_EQ(o.session->get().token.empty(), !c.sessionKept || c.token.empty());
    if (c.wantStatus == "disconnected") {
      // The device id comes from the stored session, so it must be there even when me failed and
      // there is no user.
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
    // -1 means restoreStale was never called. The 0 expected below proves both that it was called
    // and that it ran before the first me.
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
  // Starts after the engine is built, so the captured text is what was written to stderr during
  // init.
  testing::internal::CaptureStderr();
  e.init(Context::background());
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(sys->meCallsBefore, 0);
  EXPECT_NE(log.find("proxy système : restauration impossible : networksetup absent\n"), std::string::npos) << log;
  EXPECT_EQ(e.snapshot().status, kDisconnected);
}

// A subscriber that stops reading loses older events, never the newest: its queue gives up a
// superseded state first, else its oldest event. Other subscribers receive everything. Events carry
// the publisher's numbers, so a gap shows what was given up.
TEST_F(EngineTest, StalledSubscriberKeepsTheNewestEventsAndTheLatestState) {
  Engine e(options());
  auto [stalled, unsubStalled] = e.subscribe();
  auto [reader, unsubReader] = e.subscribe();
  // Popping this first state leaves both queues empty, so the sizes and numbers below count
  // emitted events alone.
  ASSERT_EQ(stalled->tryPop()->name, "state");  // the first event is the current state
  ASSERT_EQ(reader->tryPop()->name, "state");

  // Numbers start at 1 with the first emitted event: the state handed over on subscribing does not
  // use one up.
  uint64_t received = 0;
  for (int i = 0; i < 200; ++i) {
    EngineTestAccess::emit(e, "offline", Offline{.attempt = i});
    while (auto ev = reader->tryPop()) EXPECT_EQ(ev->seq, ++received);
  }
  EXPECT_EQ(received, 200u);
  EXPECT_EQ(e.published(), 200u);
  // The queue holds 128 events, so of 200 the oldest 72 are gone, attempts 0 to 71. The next one
  // out is attempt 72, whose number is 73 because attempts count from 0 and numbers from 1.
  ASSERT_EQ(stalled->size(), 128u);
  auto oldest = stalled->tryPop();
  EXPECT_EQ(*oldest->data, R"({"attempt":72,"retryInSeconds":0})");
  EXPECT_EQ(oldest->seq, 73u);

  // Full again with states and other events: the states give way, the newest state is there.
  for (int i = 0; i < 300; ++i) {
    // The last of these comes at i = 297, giving attempt 1297. Three states follow it, and they
    // must displace older states rather than this event.
    if (i % 3 == 0) EngineTestAccess::emit(e, "offline", Offline{.attempt = 1000 + i});
    EngineTestAccess::update(e, [i](State& s) { s.deviceId = "d" + std::to_string(i); });
  }
  std::string lastState, lastOffline;
  while (auto ev = stalled->tryPop()) (ev->name == "state" ? lastState : lastOffline) = *ev->data;
  EXPECT_NE(lastState.find(R"("deviceId":"d299")"), std::string::npos);
  EXPECT_EQ(lastOffline, R"({"attempt":1297,"retryInSeconds":0})");

  unsubStalled();
  unsubStalled();  // twice does nothing
  // Emptied first, so that the size of 1 below can only be the event emitted after stalled left.
  while (reader->tryPop()) {
  }
  EngineTestAccess::emit(e, "offline", Offline{});
  EXPECT_EQ(reader->size(), 1u);
  EXPECT_EQ(stalled->size(), 0u);
}

// Events reach every subscriber in the order the state changed, whatever the threads that change it:
// a subscriber's last "state" is the state itself, and its statuses follow each writer's order.
TEST_F(EngineTest, ConcurrentChangesArriveInOrder) {
  Engine e(options());
  constexpr int kRounds = 200, kWriters = 4;
  for (int round = 0; round < kRounds; ++round) {
    auto [q, unsub] = e.subscribe();
    std::vector<std::thread> writers;
    std::atomic<bool> go{false};
    for (int w = 0; w < kWriters; ++w) {
      // Takes w by copy, since the loop changes it while the threads are already running.
      writers.emplace_back([&, w] {
        while (!go) std::this_thread::yield();
        // The id packs round, writer and step into one number: round 12, writer 3, step 4 gives
        // 1234, which the reader splits back into 12, 3 and 4. This holds while there are at most
        // ten writers and ten steps.
        for (int i = 0; i < 5; ++i)
          EngineTestAccess::update(e, [&](State& s) { s.deviceId = std::to_string(round * 100 + w * 10 + i); });
      });
    }
    // A second subscriber joins while the changes run; its first event is still a true state.
    go = true;
    auto [late, unsubLate] = e.subscribe();
    for (auto& t : writers) t.join();
    // Read after the joins, when no writer can change the state any more, so it is the final state
    // that both queues must end on.
    const std::string want = json::encode(e.snapshot());
    for (auto* sub : {&q, &late}) {
      std::string last;
      uint64_t lastSeq = 0;
      std::vector<int> seen(kWriters, -1);
      while (auto ev = (*sub)->tryPop()) {
        // The first event has no predecessor to compare with. After it no gap is allowed: a round
        // makes 4 × 5 = 20 changes, too few to overflow a queue of 128.
        if (lastSeq) {
          EXPECT_EQ(ev->seq, lastSeq + 1) << "round " << round;
        }
        lastSeq = ev->seq;
        last = *ev->data;
        auto s = json::parse(last);
        ASSERT_TRUE(s);
        const json::Value* idv = s->find("deviceId");
        std::string id = idv ? idv->asString() : "";
        if (id.empty() || std::stoi(id) / 100 != round) continue;  // an earlier round's
        int w = std::stoi(id) / 10 % 10, i = std::stoi(id) % 10;
        // Steps must rise but may begin above 0, because the late subscriber can miss a writer's
        // first ones. Starting from -1 lets step 0 pass.
        EXPECT_GT(i, seen[w]) << "round " << round;
        seen[w] = i;
      }
      ASSERT_EQ(last, want) << "round " << round;
      // The late subscriber may have joined after the last change and hold nothing but its first
      // event, so that event too must carry the newest published number.
      ASSERT_EQ(lastSeq, e.published()) << "round " << round;
    }
    unsub();
    unsubLate();
  }
}

TEST_F(EngineTest, UpdatePublishesFullStateAndRecomputesStatics) {
  Engine e(options());
  auto [q, unsub] = e.subscribe();
  q->tryPop();
  // Armed on the mock directly, without telling the engine. The update below touches only the
  // status, so "active":true in its event shows that the kill switch is read afresh when the state
  // is published.
  ASSERT_TRUE(killSwitch_->arm(Context::background(), {}));
  EngineTestAccess::update(e, [](State& s) { s.status = kDisconnected; });
  auto ev = q->tryPop();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->name, "state");
  EXPECT_NE(ev->data->find(R"("status":"disconnected")"), std::string::npos);
  EXPECT_NE(ev->data->find(R"("killSwitch":{"enabled":true,"active":true})"), std::string::npos);
  EXPECT_EQ(e.snapshot().status, kDisconnected);
}

TEST_F(EngineTest, RunShutsDownWhenContextEnds) {
  Engine e(options());
  ASSERT_TRUE(tunnel_->up(Context::background(), {}));
  ASSERT_TRUE(killSwitch_->arm(Context::background(), {}));
  auto [ctx, cancel] = withCancel(Context::background());
  std::thread runner([&] { e.run(ctx); });
  // May happen before the thread has entered run, so run must shut down for a context that has
  // already ended as well as for one that ends later.
  cancel();
  // Returns only once run does: a run that ignored the end of its context would hang the test
  // here.
  runner.join();
  EXPECT_FALSE(killSwitch_->armed());
  EXPECT_EQ(backend_->meCalls, 0);  // the service is not told
}

}  // namespace
}  // namespace tormel::engine
