// Bandwidth sharing seen from the engine: the relay view, the user's settings and pauses, and the
// kill switch's relay bypass.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>

#include "backend/api_error.h"
#include "engine/flow_fixture_test.h"

namespace tormel::engine {

// Reaches the engine's relay controller directly, so that a test decides when a step runs and sees
// its result without waiting.
struct RelayTestAccess {
  // One step of the relay controller; its loop is not running in these tests.
  static void tick(Engine& e) { e.relay_->tick(Context::background()); }
  // The controller's own view, without the service status that relayView merges in.
  static relay::ManagerSnapshot snapshot(Engine& e) { return e.relay_->snapshot(); }
};

namespace flowtest {
namespace {

// The interface name matters: relayBypass returns an empty pair without one, even while serving.
const relay::Network kWifi{.kind = "wifi", .name = "Maison", .interface = "en0"};

// Starts engines on a chosen network and compares the relay bypass found in the kill switch's
// policies.
class RelayTest : public FlowTest {
 protected:
  // The fixed prober replaces network detection, so the result does not depend on the machine
  // running the test.
  Engine& startOn(const relay::Network& net) {
    auto o = options();
    o.prober = std::make_shared<relay::FixedProber>(net);
    return start(std::move(o));
  }
  // setRelay only configures the controller; the tick after it is what makes serving follow. A
  // failed assertion here ends this helper, not the calling test.
  void setSharing(Engine& e, bool on) {
    ASSERT_TRUE(e.setRelay(ctx_, RelayUpdate{.enabled = on, .capGb = 5, .consent = true}));
    RelayTestAccess::tick(e);
  }
  // The mark must be taken before the action under test, or its event may already lie behind it.
  std::optional<Ev> relayEvent(Mark from, Recorder::Pred pred) { return rec_->waitFor("relay", from, std::move(pred)); }
  using Bypass = std::pair<std::string, std::string>;
  // Interface first, then user, the order relayBypass uses. An empty pair stands for no bypass.
  static Bypass bypass(const tunnel::Policy& p) { return {p.bypassInterface, p.bypassUser}; }

  Context ctx_ = Context::background();
  // The bypass names the user this process runs as, so the expected value is computed rather than
  // fixed.
  const std::string uid_ = std::to_string(::getuid());
};

TEST(RelayGlue, ResolverAnswersInOrderMappedAddressesAsIPv4) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  inet_pton(AF_INET, "192.0.2.1", &v4.sin_addr);
  sockaddr_in6 mapped{};
  mapped.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "::ffff:198.51.100.4", &mapped.sin6_addr);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "2001:db8::5", &v6.sin6_addr);
  sockaddr_un other{};
  other.sun_family = AF_UNIX;

  addrinfo a[4]{};
  a[0] = {.ai_family = AF_INET6, .ai_addrlen = sizeof mapped, .ai_addr = reinterpret_cast<sockaddr*>(&mapped)};
  a[1] = {.ai_family = AF_UNIX, .ai_addrlen = sizeof other, .ai_addr = reinterpret_cast<sockaddr*>(&other)};
  a[2] = {.ai_family = AF_INET, .ai_addrlen = sizeof v4, .ai_addr = reinterpret_cast<sockaddr*>(&v4)};
  a[3] = {.ai_family = AF_INET6, .ai_addrlen = sizeof v6, .ai_addr = reinterpret_cast<sockaddr*>(&v6)};
  // Links the first three entries; the last keeps its null ai_next, which ends the list.
  for (int i = 0; i < 3; ++i) a[i].ai_next = &a[i + 1];
  EXPECT_EQ(texts(addrsFrom(a)), (std::vector<std::string>{"198.51.100.4", "192.0.2.1", "2001:db8::5"}));
  EXPECT_TRUE(addrsFrom(nullptr).empty());
}

// Duration counts milliseconds, so 30 minutes is 1,800,000. Multiplying INT64_MAX minutes by
// 60,000 would overflow, hence a limit applied to the minutes; zero and negative values all give
// 0, which pauseRelay takes as a resume.
TEST(RelayGlue, PauseMinutesClampInsteadOfOverflowing) {
  struct Case {
    int64_t minutes;
    Duration want;
  } cases[] = {
      {0, Duration(0)},
      {-5, Duration(0)},
      {INT64_MIN, Duration(0)},
      {30, Duration(1'800'000)},
      {kMaxPauseMinutes, kMaxPause},
      {kMaxPauseMinutes + 1, kMaxPause},
      {INT64_MAX, kMaxPause},
  };
  for (const auto& c : cases) EXPECT_EQ(pauseMinutes(c.minutes), c.want) << c.minutes;
}

TEST_F(RelayTest, PolicyCarriesTheBypassOnlyWhileServingOnANamedInterface) {
  struct Case {
    const char* name;
    relay::Network net;
    bool sharing;
    bool killSwitch;
    std::optional<Bypass> want;  // nullopt: nothing armed at all
  } cases[] = {
      {"serving on en0", kWifi, true, true, Bypass{"en0", uid_}},
      {"serving on a network without interface name", {.kind = "wifi", .name = "Maison"}, true, true, Bypass{}},
      {"not sharing", kWifi, false, true, Bypass{}},
      {"preference off", kWifi, true, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The settings and the kill switch belong to the fixture, not to the engine started per case,
    // so each case sets the preference and disarms what the one before left.
    ASSERT_TRUE(settings_->patch(c.killSwitch ? R"({"killSwitch":true})" : R"({"killSwitch":false})"));
    (void)ks_->disarm(Context::background());
    Engine& e = startOn(c.net);
    setSharing(e, c.sharing);
    EXPECT_EQ(RelayTestAccess::snapshot(e).serving, c.sharing);
    // Counted after sharing is set, so that only policies added by the connection are compared.
    size_t before = ks_->policies().size();
    connect("FR");
    auto pol = ks_->policies();
    if (!c.want) {
      // With the preference off, connecting must add no policy at all, which differs from a policy
      // with an empty bypass.
      EXPECT_EQ(pol.size(), before);
      EXPECT_FALSE(ks_->armed());
      continue;
    }
    ASSERT_GT(pol.size(), before);
    // The last policy is the one in force once the connection is up.
    EXPECT_EQ(bypass(pol.back()), *c.want);
    EXPECT_EQ(pol.back().interface, "mock0");
    EXPECT_EQ(texts(pol.back().allow), std::vector<std::string>{"203.0.113.10"});
  }
}

// The relay starts and stops serving while a vpn connection is up with the kill switch armed.
TEST_F(RelayTest, ServingChangesReArmTheConnection) {
  Engine& e = startOn(kWifi);
  connect("FR");
  ASSERT_TRUE(ks_->armed());
  // The baseline for the counts below: each change of serving must add exactly one policy, no
  // more.
  size_t arms = ks_->policies().size();
  EXPECT_EQ(bypass(ks_->policies().back()), Bypass{});

  Mark from = rec_->mark();
  setSharing(e, true);
  ASSERT_EQ(ks_->policies().size(), arms + 1);
  EXPECT_EQ(bypass(ks_->policies().back()), (Bypass{"en0", uid_}));
  // Arming again for the relay must keep the tunnel interface of the running connection.
  EXPECT_EQ(ks_->policies().back().interface, "mock0");
  auto on = relayEvent(from, [](const Ev& ev) { return ev.at("serving").asBool(); });
  ASSERT_TRUE(on);
  EXPECT_EQ(on->str("networkKind"), "wifi");
  EXPECT_EQ(on->str("reason"), "");

  from = rec_->mark();
  e.pauseRelay(30min);
  RelayTestAccess::tick(e);
  ASSERT_EQ(ks_->policies().size(), arms + 2);
  EXPECT_EQ(bypass(ks_->policies().back()), Bypass{});
  auto off = relayEvent(from, [](const Ev& ev) { return !ev.at("serving").asBool(); });
  ASSERT_TRUE(off);
  EXPECT_EQ(off->str("reason"), "paused");
  EXPECT_GT(off->num("pausedUntil"), 0);

  // A step with the same result changes nothing.
  RelayTestAccess::tick(e);
  EXPECT_EQ(ks_->policies().size(), arms + 2);

  // Signing out turns sharing off without arming anything again.
  e.pauseRelay(Duration(0));
  RelayTestAccess::tick(e);
  ASSERT_TRUE(RelayTestAccess::snapshot(e).serving);
  // Taken afresh after the resume, so that only a policy added by the sign-out would show.
  arms = ks_->policies().size();
  from = rec_->mark();
  ASSERT_TRUE(e.logout(ctx_));
  auto stopped = relayEvent(from, [](const Ev& ev) { return !ev.at("serving").asBool(); });
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->str("reason"), "");
  EXPECT_FALSE(ks_->armed());
  EXPECT_EQ(ks_->policies().size(), arms);
  auto snap = RelayTestAccess::snapshot(e);
  // Signing out configures the controller with sharing off and a cap of 0, so nothing of the old
  // account's settings remains.
  EXPECT_FALSE(snap.enabled);
  EXPECT_EQ(snap.capGb, 0);
}

// Run drives the relay controller's loop and returns only once that loop has ended.
TEST_F(RelayTest, RunDrivesTheRelayLoopUntilItsContextEnds) {
  auto o = options();
  auto transport = std::make_shared<relay::StubTransport>();
  o.transport = transport;
  o.prober = std::make_shared<relay::FixedProber>(kWifi);
  Engine& e = start(std::move(o));
  auto [ctx, cancel] = withCancel(Context::background());
  // The thread holds its own copy of the context, and cancel ends the run through it.
  std::thread runner([&e, ctx = ctx] { e.run(ctx); });
  Mark from = rec_->mark();
  // Turning sharing on wakes the loop at once, long before its period.
  ASSERT_TRUE(e.setRelay(ctx_, RelayUpdate{.enabled = true, .capGb = 5, .consent = true}));
  // No tick is called in this test, so the event has to come from the loop that run drives.
  EXPECT_TRUE(relayEvent(from, [](const Ev& ev) { return ev.at("serving").asBool(); }));
  EXPECT_TRUE(transport->running());
  cancel();
  // Joining first makes the next check definite: run has returned, so the loop has already stopped
  // the transport.
  runner.join();
  EXPECT_FALSE(transport->running());  // stopped by the loop on its way out
}

// The service reports sharing off and no cap while the controller has it on with 7. The view is
// enabled if either says so, and a cap of 0 gives way to the controller's, hence 7.
TEST_F(RelayTest, ViewTakesTheServiceStatusAndTheControllerCap) {
  Engine& e = startOn(kWifi);
  ASSERT_TRUE(e.setRelay(ctx_, RelayUpdate{.enabled = true, .capGb = 7, .consent = true}));
  // In order: enabled, capGb, todayGb, peers, signedToday, credits, creditsToday.
  const backend::RelayStatus status{false, 0, 1.5, 3, 4, 9, 2};

  backend_->set(backend_->onRelay, [&](const Context&) -> Result<backend::RelayStatus> { return status; });
  auto v = e.relayView(ctx_);
  // Serving is still false because setRelay was not followed by a tick.
  EXPECT_EQ(json::encode(v),
            R"({"enabled":true,"serving":false,"capGb":7,"todayGb":1.5,"peers":3,"signedToday":4,"credits":9,)"
            R"("creditsToday":2,"networkKind":"wifi","networkName":"Maison","pausedUntil":0,"reason":""})");

  auto withCap = status;
  // A cap other than 0 from the service wins over the controller's 7.
  withCap.capGb = 12;
  backend_->set(backend_->onRelay, [&](const Context&) -> Result<backend::RelayStatus> { return withCap; });
  EXPECT_EQ(e.relayView(ctx_).capGb, 12);

  // Without the service: the status the last step saw.
  RelayTestAccess::tick(e);
  backend_->set(backend_->onRelay, [](const Context&) -> Result<backend::RelayStatus> {
    return fail(transportError("connection refused"));
  });
  v = e.relayView(ctx_);
  EXPECT_TRUE(v.serving);
  // The controller was configured with 7; 12 can only come from the status kept by the tick.
  EXPECT_EQ(v.capGb, 12);
  EXPECT_EQ(v.peers, 3);
  EXPECT_EQ(v.credits, 9);
}

// Sharing is turned on at the service before the engine exists, so the controller can learn of it
// only through the sync.
TEST_F(RelayTest, SyncLoadsTheServiceStatusAtSignIn) {
  ASSERT_TRUE(mock_->setRelay(ctx_, backend::RelayUpdate{.enabled = true, .capGb = 8, .consent = true}));
  Engine& e = startOn(kWifi);
  auto snap = RelayTestAccess::snapshot(e);
  EXPECT_TRUE(snap.enabled);
  EXPECT_EQ(snap.capGb, 8);
  RelayTestAccess::tick(e);
  EXPECT_TRUE(RelayTestAccess::snapshot(e).serving);

  // A failing service leaves the controller as it was.
  backend_->set(backend_->onRelay, [](const Context&) -> Result<backend::RelayStatus> {
    return fail(transportError("connection refused"));
  });
  Engine& again = restart();
  // The new engine's controller starts with sharing off, and the failed sync returns before
  // configuring it, although the service has sharing on.
  EXPECT_FALSE(RelayTestAccess::snapshot(again).enabled);
}

TEST_F(RelayTest, SetRelayCapRuleConsentAndSignOut) {
  Engine& e = startOn(kWifi);
  std::vector<backend::RelayUpdate> sent;
  // Records each request, then passes it to the mock, whose consent rule therefore still applies.
  backend_->set(backend_->onSetRelay, [&](const Context& c, const backend::RelayUpdate& u) {
    sent.push_back(u);
    return mock_->setRelay(c, u);
  });
  struct Case {
    double capGb;
    double want;
  } caps[] = {{0, 5}, {-3, 5}, {2.5, 2.5}};
  // A cap of 0 or less becomes 5 before it is sent, so the service, the controller and the view
  // agree; 2.5 passes unchanged.
  for (const auto& c : caps) {
    ASSERT_TRUE(e.setRelay(ctx_, RelayUpdate{.enabled = true, .capGb = c.capGb, .consent = true}));
    EXPECT_EQ(sent.back().capGb, c.want) << c.capGb;
    EXPECT_EQ(sent.back().deviceID, session_->get().deviceID);
    EXPECT_EQ(RelayTestAccess::snapshot(e).capGb, c.want);
    EXPECT_EQ(e.relayView(ctx_).capGb, c.want);
  }

  // The service's refusal comes back and leaves the controller as it was.
  ASSERT_TRUE(e.setRelay(ctx_, RelayUpdate{.enabled = false, .capGb = 3}));
  // Turning sharing on without consent is refused. The controller is configured only after the
  // service accepts, so it keeps the cap of 3 rather than taking 9.
  auto refused = e.setRelay(ctx_, RelayUpdate{.enabled = true, .capGb = 9});
  ASSERT_FALSE(refused);
  const auto* api = backend::findAPIError(refused.error());
  ASSERT_TRUE(api);
  EXPECT_EQ(api->code, "consent_required");
  auto snap = RelayTestAccess::snapshot(e);
  EXPECT_FALSE(snap.enabled);
  EXPECT_EQ(snap.capGb, 3);
  // A refusal other than an unauthorized answer does not sign the user out.
  EXPECT_EQ(e.snapshot().status, kDisconnected);

  // A 401 signs out locally.
  backend_->set(backend_->onSetRelay, [](const Context&, const backend::RelayUpdate&) -> Status {
    return fail(backend::apiError(401, "unauthorized", "non connecté"));
  });
  auto unauthorized = e.setRelay(ctx_, RelayUpdate{.enabled = true, .capGb = 9, .consent = true});
  ASSERT_FALSE(unauthorized);
  // The caller still receives the 401: guard signs out and hands the same error back.
  EXPECT_EQ(backend::findAPIError(unauthorized.error())->status, 401);
  EXPECT_EQ(e.snapshot().status, kSignedOut);
  EXPECT_TRUE(session_->get().token.empty());
}

TEST_F(RelayTest, PauseSetsItsEndAndZeroResumes) {
  Engine& e = startOn(kWifi);
  // The engine's clock stands still: the end is exactly now and the pause.
  const int64_t now = unixMillis(clock_->wallNow());
  e.pauseRelay(30min);
  // The end is in Unix milliseconds, here now + 1,800,000.
  EXPECT_EQ(RelayTestAccess::snapshot(e).pausedUntil, now + Duration(30min).count());
  e.pauseRelay(Duration(0));
  EXPECT_EQ(RelayTestAccess::snapshot(e).pausedUntil, 0);

  // The longest pause, however large the request.
  e.pauseRelay(Duration::max());
  // The request is cut to kMaxPause before it is added to the clock, so even Duration::max()
  // cannot overflow the sum.
  EXPECT_EQ(RelayTestAccess::snapshot(e).pausedUntil, now + kMaxPause.count());
  // A negative length resumes just as zero does.
  e.pauseRelay(Duration(-1));
  EXPECT_EQ(RelayTestAccess::snapshot(e).pausedUntil, 0);
}

}  // namespace
}  // namespace flowtest
}  // namespace tormel::engine
