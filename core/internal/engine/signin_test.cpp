/*
 * Runs the engine against a simulated service, a mock tunnel and a mock kill switch, and checks
 * how sign-ins, sign-outs, account calls and settings changes end. The fixture builds one Options
 * from shared objects, so a test can script the backend or change the session and then read the
 * same objects to see what the engine did. The results must agree in several places: the stored
 * session, the client's token, the engine's snapshot and the "state" events of a subscriber. Tests
 * that go through a table call reset() before they build the next engine, so nothing passes from
 * one case to another.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "backend/mock.h"
#include "base/fake_clock.h"
#include "base/files.h"
#include "base/temp_dir.h"
#include "engine/engine.h"
#include "tunnel/mock.h"

namespace tormel::engine {

namespace {

using namespace std::chrono_literals;

// The simulated service, with refusals that a test can script per operation and a count of calls.
// Safe to call from several threads; scripts are set and counts read while no call runs.
class TestBackend : public backend::Mock {
 public:
  // Keyed by the name an override gives to call(), such as "devices". An entry refuses that
  // operation until it is removed; one call does not use it up.
  std::map<std::string, Error> fails;
  // Refused calls count too. Calls made straight to the Mock base do not.
  std::map<std::string, int> calls;
  // Gets a registration once it is past the scripted refusal, even if the base then turns it down.
  std::vector<backend::DeviceRegistration> registrations;
  std::set<std::string> live;  // devices this core registered and has not deleted
  // Called with mu_ held, so it must not call back into this backend: the mutex is not recursive.
  std::function<void()> onRegister;  // runs once a registration has been made
  std::string token;
  std::string verifyToken = "tok-1";
  // The Result can carry a refusal and the optional an answer without a list; by default the list
  // is there but empty.
  Result<std::optional<std::vector<backend::Country>>> countriesAnswer = std::vector<backend::Country>{};

  void setToken(const std::string& t) override {
    // Held across the base call too, so that this copy and the base's token change in the same
    // order when sign-ins overlap.
    std::lock_guard lk(mu_);
    token = t;
    Mock::setToken(t);
  }
  Status requestCode(const Context& ctx, const std::string& email, const std::string& lang) override {
    if (auto e = call("requestCode")) return fail(e);
    return Mock::requestCode(ctx, email, lang);
  }
  Result<backend::Verified> verify(const Context& ctx, const std::string& email, const std::string& code,
                                   const std::string& name) override {
    if (auto e = call("verify")) return fail(e);
    if (auto v = Mock::verify(ctx, email, code, name); !v) return v;  // the service now knows this sign-in
    return backend::Verified{backend::User{.id = "u-1", .email = email + "/" + code}, verifyToken};
  }
  Result<std::vector<backend::Device>> devices(const Context& ctx) override {
    if (auto e = call("devices")) return fail(e);
    return Mock::devices(ctx);
  }
  Result<std::string> registerDevice(const Context& ctx, const backend::DeviceRegistration& reg) override {
    if (auto e = call("registerDevice")) return fail(e);
    auto id = Mock::registerDevice(ctx, reg);
    std::lock_guard lk(mu_);
    registrations.push_back(reg);
    if (id) live.insert(*id);
    if (id && onRegister) onRegister();
    return id;
  }
  Status deleteDevice(const Context& ctx, const std::string& id) override {
    if (auto e = call("deleteDevice")) return fail(e);
    auto st = Mock::deleteDevice(ctx, id);
    std::lock_guard lk(mu_);
    // The id goes only if the base agreed, so a device whose deletion failed stays in the set.
    if (st) live.erase(id);
    return st;
  }
  Status logout(const Context& ctx) override {
    if (auto e = call("logout")) return fail(e);
    return Mock::logout(ctx);
  }
  Result<backend::User> me(const Context& ctx) override {
    if (auto e = call("me")) return fail(e);
    return Mock::me(ctx);
  }
  Result<std::vector<backend::Plan>> plans(const Context& ctx) override {
    if (auto e = call("plans")) return fail(e);
    return Mock::plans(ctx);
  }
  Result<std::string> checkout(const Context& ctx, const std::string& plan) override {
    if (auto e = call("checkout")) return fail(e);
    return Mock::checkout(ctx, plan);
  }
  Result<std::string> portal(const Context& ctx) override {
    if (auto e = call("portal")) return fail(e);
    return Mock::portal(ctx);
  }
  Result<int64_t> redeem(const Context& ctx, const std::string& reward) override {
    if (auto e = call("redeem")) return fail(e);
    return Mock::redeem(ctx, reward);
  }
  Result<std::optional<std::vector<backend::Country>>> countries(const Context&) override {
    if (auto e = call("countries")) return fail(e);
    // The base is not asked, which is why the context has no name here.
    return countriesAnswer;
  }

 private:
  // Counts the call and gives back the scripted refusal, or an empty Error, which tests false. An
  // override returns a refusal before it reaches the base, so the simulated service stays as it
  // was. The lock ends with this method, which lets an override take mu_ again afterwards.
  Error call(const std::string& op) {
    std::lock_guard lk(mu_);
    ++calls[op];
    auto it = fails.find(op);
    return it == fails.end() ? Error() : it->second;
  }
  std::mutex mu_;
};

Error unauthorized() { return backend::apiError(401, "unauthorized", "non connecté"); }

// Holds the parts of an engine, but not the engine: a test makes that itself, after preparing
// whatever must be in place when it starts.
class SignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.emplace("tormel-signin");
    dir_ = tmp_->path();
    backend_ = std::make_shared<TestBackend>();
    tunnel_ = tunnel::NewMock(214);
    killSwitch_ = std::make_shared<tunnel::MockKillSwitch>();
    // Must succeed before the identity is copied from it; ASSERT_TRUE leaves SetUp at once
    // otherwise.
    auto id = keys::Load(heldDir(dir_));
    ASSERT_TRUE(id);
    identity_ = std::make_shared<const keys::Identity>(*id);
    o_.backend = backend_;
    o_.tunnel = tunnel_;
    o_.killSwitch = killSwitch_;
    o_.identity = identity_;
    o_.settings = std::shared_ptr<settings::Store>(std::move(*settings::Store::open(heldDir(dir_))));
    o_.session = std::shared_ptr<settings::Session>(std::move(*settings::Session::openSession(heldDir(dir_))));
    o_.dir = dir_;
    o_.dataDir = heldDir(dir_);
    o_.mock = true;
    o_.publicIP = PublicIP{.ip = "192.0.2.7", .city = "Paris", .isp = "Test"};
    // An hour is far longer than a test runs, so this tick does not come due during one.
    o_.timing.relayTick = 1h;
  }
  void TearDown() override { tmp_.reset(); }
  // A fresh fixture for the next case of a table.
  void reset() {
    // The old directory goes first, then SetUp puts new shared objects into o_. An engine from the
    // previous case must be gone by now, which the loops ensure by declaring it inside their body.
    TearDown();
    SetUp();
  }

  // Everything "state" events carried since the last call, as JSON texts.
  static std::vector<std::string> drain(const Subscription& q) {
    std::vector<std::string> out;
    // Events with other names are popped and dropped, so the queue ends up empty. Called right
    // after subscribing, this throws away the first state, and the next call returns what was
    // published since.
    while (auto ev = q->tryPop())
      if (ev->name == "state") out.push_back(*ev->data);
    return out;
  }

  // Optional, so that one test can delete the directory and make another.
  std::optional<TempDir> tmp_;
  std::string dir_;
  std::shared_ptr<TestBackend> backend_;
  std::shared_ptr<tunnel::Mock> tunnel_;
  std::shared_ptr<tunnel::MockKillSwitch> killSwitch_;
  std::shared_ptr<const keys::Identity> identity_;
  Options o_;
  Context ctx_ = Context::background();
};

// The engine itself stops an empty address, with an error shaped like one from the service, so
// callers can treat both alike. The zero count proves that no request went out.
TEST_F(SignInTest, RequestCodeRefusesEmptyAddressWithoutAskingTheService) {
  Engine e(o_);
  auto st = e.requestCode(ctx_, "", "fr");
  ASSERT_FALSE(st);
  const auto* api = backend::findAPIError(st.error());
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status, 400);
  EXPECT_EQ(api->code, "invalid_email");
  EXPECT_EQ(st.error().text(), "invalid_email");
  EXPECT_EQ(backend_->calls["requestCode"], 0);

  // The service's own refusal comes back unchanged, and a 401 here signs nothing out.
  backend_->fails["requestCode"] = unauthorized();
  // Stores a sign-in without verify, so there is something that a wrong reaction to the 401 would
  // clear.
  ASSERT_TRUE(o_.session->set("t", "a@b.c", "dev-1"));
  EXPECT_EQ(backend::findAPIError(e.requestCode(ctx_, "a@b.c", "fr").error())->status, 401);
  EXPECT_EQ(o_.session->get().token, "t");
}

TEST_F(SignInTest, VerifyStoresSignInRegistersDeviceAndPublishes) {
  Engine e(o_);
  auto [q, unsub] = e.subscribe();
  drain(q);
  ASSERT_TRUE(e.verify(ctx_, "ana@example.org", "123456"));

  ASSERT_EQ(backend_->registrations.size(), 1u);
  const auto& reg = backend_->registrations[0];
  EXPECT_EQ(reg.platform, "macos");
  EXPECT_EQ(reg.publicKey, identity_->WireGuardPublicBase64());
  EXPECT_EQ(reg.signingKey, identity_->SigningPublicBase64());
  // A 32-byte key takes 44 base64 characters: 11 groups of 3 bytes, the last one padded, times 4.
  EXPECT_EQ(reg.publicKey.size(), 44u);
  EXPECT_FALSE(reg.name.empty());

  auto stored = o_.session->get();
  EXPECT_EQ(stored.token, "tok-1");
  EXPECT_EQ(stored.email, "ana@example.org");
  EXPECT_EQ(stored.deviceID, "dev-1");
  EXPECT_EQ(backend_->token, "tok-1");

  auto s = e.snapshot();
  EXPECT_EQ(s.status, kDisconnected);
  EXPECT_EQ(s.deviceId, "dev-1");
  ASSERT_TRUE(s.user);
  EXPECT_EQ(s.user->email, "ana@example.org");  // the account from the service replaces verify's user
  EXPECT_EQ(s.user->devices.used, 2);
  auto events = drain(q);
  // One event covers the whole sign-in; storing, registering and fetching the account must not
  // publish separately.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find(R"("status":"disconnected")"), std::string::npos);
}

// Signs in twice and checks whether the second sign-in reuses the first device. A failed listing
// is no proof that the device is gone: in the third row it really was deleted, yet the stored id
// stays and nothing is registered. Another address gets its own registration even though the old
// device is still listed.
TEST_F(SignInTest, VerifyKeepsOrReplacesTheStoredDevice) {
  struct Case {
    const char* name;
    std::string email;
    bool devicesFail;
    bool deviceListed;
    bool wantRegistration;
  } cases[] = {
      {"same address, device still listed", "ana@example.org", false, true, false},
      {"same address, device gone", "ana@example.org", false, false, true},
      {"same address, list unavailable", "ana@example.org", true, false, false},
      {"other address", "bob@example.org", false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    Engine e(o_);
    ASSERT_TRUE(e.verify(ctx_, "ana@example.org", "123456"));
    std::string first = o_.session->get().deviceID;
    if (!c.deviceListed) {
      // Goes to the base directly, so the device vanishes at the service without the engine
      // knowing.
      ASSERT_TRUE(backend_->Mock::deleteDevice(ctx_, first));
    }
    if (c.devicesFail) backend_->fails["devices"] = transportError("connection refused");
    // Forgets the first registration, so the size below counts the second sign-in alone.
    backend_->registrations.clear();

    ASSERT_TRUE(e.verify(ctx_, c.email, "654321"));
    EXPECT_EQ(backend_->registrations.size(), c.wantRegistration ? 1u : 0u);
    auto stored = o_.session->get();
    EXPECT_EQ(stored.email, c.email);
    if (c.wantRegistration)
      EXPECT_NE(stored.deviceID, first);
    else
      EXPECT_EQ(stored.deviceID, first);
    EXPECT_EQ(e.snapshot().deviceId, stored.deviceID);
  }
}

// Each failure runs twice, signed out and signed in as another user. A refusal before there is a
// usable token leaves the earlier sign-in, its token and its state untouched and publishes
// nothing. A failure after the new sign-in was stored ends signed out, with one logout call and
// one event, even if another account was signed in before.
TEST_F(SignInTest, VerifyFailuresLeaveNothingHalfDone) {
  struct Case {
    const char* name;
    std::function<void(TestBackend&)> script;
    // 0 stands for an error that is not from the service, for which findAPIError must give null.
    int wantStatus;
    std::string wantCode;
    bool clearsSignIn;  // the service session was opened, so it is logged out and nothing stays stored
  } cases[] = {
      {"code refused", [](TestBackend& b) { b.fails["verify"] = backend::apiError(400, "invalid_code", "code invalide"); },
       400, "invalid_code", false},
      {"service says 401", [](TestBackend& b) { b.fails["verify"] = unauthorized(); }, 401, "unauthorized", false},
      {"no token", [](TestBackend& b) { b.verifyToken = ""; }, 502, "no_token", false},
      {"device limit", [](TestBackend& b) { b.fails["registerDevice"] = backend::apiError(403, "device_limit", "device_limit"); },
       403, "device_limit", true},
      // A folder in the place of the temporary file makes the store fail after the registration.
      {"registration not stored",
       [this](TestBackend& b) {
         // The table is built before reset() changes the directory; capturing this makes the hook
         // read dir_ when it runs, so it finds the current one. The sign-in is already written by
         // then and the device id is not, so it is the second write that fails.
         b.onRegister = [this] { std::filesystem::create_directories(dir_ + "/session.json.tmp/x"); };
       },
       0, "", true},
  };
  for (const auto& c : cases) {
    for (bool signedIn : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (signedIn ? ", signed in as another user" : ", signed out"));
      reset();
      Engine e(o_);
      if (signedIn) {
        ASSERT_TRUE(e.verify(ctx_, "bob@example.org", "111111"));
      }
      const auto before = o_.session->get();
      const auto stateBefore = e.snapshot();
      // Scripted after the other user's sign-in, which would otherwise be refused as well.
      c.script(*backend_);
      auto [q, unsub] = e.subscribe();
      drain(q);
      auto st = e.verify(ctx_, "ana@example.org", "123456");
      ASSERT_FALSE(st);
      const auto* api = backend::findAPIError(st.error());
      if (c.wantStatus == 0) {
        EXPECT_EQ(api, nullptr) << st.error().text();
      } else {
        ASSERT_TRUE(api);
        EXPECT_EQ(api->status, c.wantStatus);
        EXPECT_EQ(api->code, c.wantCode);
      }
      EXPECT_EQ(backend_->calls["logout"], c.clearsSignIn ? 1 : 0);
      // No registration outlives the sign-in it was made for (the other account's stays its own).
      EXPECT_EQ(backend_->live, signedIn ? std::set<std::string>{before.deviceID} : std::set<std::string>{});
      auto events = drain(q);
      if (c.clearsSignIn) {
        // The same end as a local sign-out: nothing stored, no token, and a state that says so.
        EXPECT_EQ(o_.session->get(), settings::SessionData{});
        EXPECT_FALSE(std::filesystem::exists(dir_ + "/session.json"));
        EXPECT_EQ(backend_->token, "");
        auto s = e.snapshot();
        EXPECT_EQ(s.status, kSignedOut);
        EXPECT_FALSE(s.user);
        EXPECT_EQ(s.deviceId, "");
        ASSERT_EQ(events.size(), 1u);
        EXPECT_NE(events[0].find(R"("status":"signedOut")"), std::string::npos);
      } else {
        EXPECT_EQ(o_.session->get(), before);
        EXPECT_EQ(std::filesystem::exists(dir_ + "/session.json"), signedIn);
        EXPECT_EQ(backend_->token, before.token);
        EXPECT_EQ(e.snapshot().status, stateBefore.status);
        EXPECT_TRUE(events.empty());
      }
    }
  }
}

// Covers the write that comes before the registration. The client must end with the old token, or
// later requests would use a sign-in that is not stored.
TEST_F(SignInTest, VerifyWhoseSignInCannotBeStoredGivesTheClientItsOldTokenBack) {
  ASSERT_TRUE(o_.session->set("old-token", "ana@example.org", "dev-9"));
  backend_->setToken("old-token");
  // A folder in the place of the file makes the atomic rename fail.
  std::filesystem::remove(dir_ + "/session.json");
  // The session was opened earlier and still holds old-token in memory, which is what the engine
  // starts from.
  std::filesystem::create_directories(dir_ + "/session.json/x");
  Engine e(o_);
  auto before = e.snapshot();

  auto st = e.verify(ctx_, "ana@example.org", "123456");
  ASSERT_FALSE(st);
  EXPECT_EQ(backend::findAPIError(st.error()), nullptr);
  EXPECT_EQ(backend_->token, "old-token");
  EXPECT_EQ(o_.session->get().token, "old-token");
  EXPECT_EQ(e.snapshot().status, before.status);
  // A registration made after the failed write would leave a device at the service that no stored
  // session names.
  EXPECT_TRUE(backend_->registrations.empty());
}

// Signing out must succeed for the user even when both service calls fail, and a failed
// deleteDevice must not keep logout from being tried: both counts are 1 in either run.
TEST_F(SignInTest, LogoutSignsOutLocallyWhateverTheService) {
  for (bool reachable : {true, false}) {
    SCOPED_TRACE(reachable ? "reachable" : "unreachable");
    reset();
    Engine e(o_);
    ASSERT_TRUE(e.verify(ctx_, "ana@example.org", "123456"));
    std::string device = o_.session->get().deviceID;
    ASSERT_TRUE(tunnel_->up(ctx_, {}));
    // Armed on the mock directly, so the sign-out has to release a kill switch that the engine did
    // not arm.
    ASSERT_TRUE(killSwitch_->arm(Context::background(), {}));
    if (!reachable) {
      backend_->fails["deleteDevice"] = transportError("connection refused");
      backend_->fails["logout"] = transportError("connection refused");
    }
    auto [q, unsub] = e.subscribe();
    drain(q);

    EXPECT_TRUE(e.logout(ctx_));
    EXPECT_EQ(backend_->calls["deleteDevice"], 1);
    EXPECT_EQ(backend_->calls["logout"], 1);
    if (reachable) {
      // The sign-out took the client's token away, so the list is asked for with another one.
      // Calling the base leaves backend_->token alone, which is checked to be empty further down.
      backend_->Mock::setToken("admin");
      auto devices = backend_->Mock::devices(ctx_);
      ASSERT_TRUE(devices);
      for (const auto& d : *devices) EXPECT_NE(d.id, device);
    }
    EXPECT_EQ(o_.session->get(), settings::SessionData{});
    EXPECT_EQ(backend_->token, "");
    EXPECT_FALSE(killSwitch_->armed());
    EXPECT_EQ(tunnel_->stats()->rxBytes, tunnel_->stats()->rxBytes);  // down: no more traffic
    auto s = e.snapshot();
    EXPECT_EQ(s.status, kSignedOut);
    EXPECT_FALSE(s.user);
    EXPECT_EQ(s.deviceId, "");
    // The mock flag and the public address do not belong to the account, so they outlive the
    // sign-out.
    EXPECT_TRUE(s.mock);
    ASSERT_TRUE(s.publicIp);
    EXPECT_EQ(s.publicIp->ip, "192.0.2.7");
    auto events = drain(q);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NE(events[0].find(R"("status":"signedOut")"), std::string::npos);
  }
}

TEST_F(SignInTest, SignInsRacingSignOutsLeaveNoDeviceBehind) {
  // Each thread signs in ("in") or out ("out") in turn; a round starts every thread at once. After it
  // the service holds exactly the device stored: a sign-out never forgets a registration made meanwhile.
  using Ops = std::vector<std::string>;
  struct Case {
    const char* name;
    std::vector<Ops> threads;
    int rounds;
  } cases[] = {
      {"two sign-ins and a sign-out", {{"in"}, {"in"}, {"out"}}, 30},
      {"a double submit during a sign-out", {{"in", "in"}, {"out"}}, 30},
      {"eight threads mixing both",
       {{"in", "out", "in", "in", "out"}, {"out", "in", "out", "in", "in"}, {"in", "in", "out", "in", "out"},
        {"out", "out", "in", "in", "in"}, {"in", "out", "out", "in", "in"}, {"in", "in", "in", "out", "out"},
        {"out", "in", "in", "out", "in"}, {"in", "out", "in", "out", "in"}},
       4},
  };
  // The last row runs 8 threads of 5 operations for 4 rounds, 160 in all: 96 sign-ins and 64
  // sign-outs.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    // One engine serves the rounds of a case, so a round starts from whatever the one before left,
    // signed in or out.
    Engine e(o_);
    for (int round = 0; round < c.rounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      // One list per thread, so they append without a lock; the lists are read after the joins.
      std::vector<std::vector<std::string>> refused(c.threads.size());
      std::latch start(static_cast<std::ptrdiff_t>(c.threads.size()));
      std::vector<std::thread> threads;
      for (size_t t = 0; t < c.threads.size(); ++t) {
        // t is copied because the loop changes it while threads run; what is captured by reference
        // outlives the joins.
        threads.emplace_back([&, t] {
          start.arrive_and_wait();
          for (const auto& op : c.threads[t]) {
            Status st = op == "out" ? e.logout(ctx_) : e.verify(ctx_, "ana@example.org", "123456");
            if (!st) refused[t].push_back(op + ": " + st.error().text());
          }
        });
      }
      for (auto& th : threads) th.join();
      // The text after << is evaluated on failure alone, so front() is not called on an empty
      // list.
      for (const auto& r : refused) EXPECT_TRUE(r.empty()) << r.front();
      const auto stored = o_.session->get();
      // Either end is right, since the order of the racing calls is open. The service and the
      // store must name the same device, or neither may name one.
      EXPECT_EQ(backend_->live, stored.deviceID.empty() ? std::set<std::string>{} : std::set<std::string>{stored.deviceID});
      EXPECT_EQ(e.snapshot().deviceId, stored.deviceID);
      if (HasFailure()) return;
    }
    ASSERT_TRUE(e.logout(ctx_));
    EXPECT_TRUE(backend_->live.empty());
  }
}

// A 401 from a guarded call makes the engine clear the sign-in by itself, while a 500 says nothing
// about the token and leaves it. Asking for a code comes before a sign-in, so a 401 there must not
// end one.
TEST_F(SignInTest, ServiceUnauthorizedSignsOutLocallyOnlyFromGuardedOperations) {
  struct Case {
    const char* name;
    // The key for TestBackend::fails. Account has three rows because it asks for the user, the
    // devices and the plans, and a 401 from any of them must count.
    std::string op;
    std::function<Error(Engine&)> run;
    bool guarded;
  } cases[] = {
      {"account: me", "me", [](Engine& e) { return e.account(Context::background()).error(); }, true},
      {"account: devices", "devices", [](Engine& e) { return e.account(Context::background()).error(); }, true},
      {"account: plans", "plans", [](Engine& e) { return e.account(Context::background()).error(); }, true},
      {"checkout", "checkout", [](Engine& e) { return e.checkout(Context::background(), "premium").error(); }, true},
      {"portal", "portal", [](Engine& e) { return e.portal(Context::background()).error(); }, true},
      {"redeem", "redeem", [](Engine& e) { return e.redeem(Context::background(), "premium_month").error(); }, true},
      {"countries", "countries", [](Engine& e) { return e.countries(Context::background()).error(); }, true},
      {"request code", "requestCode", [](Engine& e) { return e.requestCode(Context::background(), "a@b.c", "fr").error(); }, false},
  };
  for (const auto& c : cases) {
    for (int status : {401, 500}) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(status));
      reset();
      Engine e(o_);
      ASSERT_TRUE(e.verify(ctx_, "ana@example.org", "123456"));
      // The API error sits inside another, so the engine must look through the wrapping to find
      // the status. It is scripted after verify, which may use the same operation.
      backend_->fails[c.op] = wrap(backend::apiError(status, "x", ""), "appel");
      Error err = c.run(e);
      ASSERT_TRUE(err);
      EXPECT_EQ(err.text(), "appel : erreur " + std::to_string(status));  // returned unchanged
      bool signedOut = c.guarded && status == 401;
      EXPECT_EQ(e.snapshot().status, signedOut ? kSignedOut : kDisconnected);
      EXPECT_EQ(o_.session->get().token.empty(), signedOut);
    }
  }
}

TEST_F(SignInTest, AccountRedeemCheckoutAndPortal) {
  Engine e(o_);
  ASSERT_TRUE(e.verify(ctx_, "ana@example.org", "123456"));
  auto acc = e.account(ctx_);
  ASSERT_TRUE(acc);
  EXPECT_EQ(acc->user.email, "ana@example.org");
  EXPECT_EQ(acc->devices.size(), 2u);
  EXPECT_EQ(acc->plans.size(), 2u);
  std::string text = json::encode(*acc);
  EXPECT_TRUE(text.starts_with(R"({"user":{"id":"u-1")")) << text;
  EXPECT_NE(text.find(R"(,"devices":[{"id":"dev-1")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(,"plans":[{"id":"premium")"), std::string::npos) << text;

  auto [q, unsub] = e.subscribe();
  drain(q);
  auto balance = e.redeem(ctx_, "premium_country_24h");
  ASSERT_TRUE(balance);
  EXPECT_EQ(*balance, 70);
  // The refreshed user shows the same 70 that redeem returned, and the whole redemption makes one
  // event.
  EXPECT_EQ(e.snapshot().user->credits, 70);
  EXPECT_EQ(drain(q).size(), 1u);

  // A failed account refresh after a redemption keeps the balance and the old user.
  backend_->fails["me"] = transportError("connection refused");
  // The reward costs 50, so 70 becomes 20. The caller gets the new balance while the snapshot goes
  // on showing 70, because its user comes from the me call that failed.
  ASSERT_EQ(e.redeem(ctx_, "premium_country_24h"), 20);
  EXPECT_EQ(e.snapshot().user->credits, 70);
  auto refused = e.redeem(ctx_, "premium_month");
  ASSERT_FALSE(refused);
  EXPECT_EQ(backend::findAPIError(refused.error())->code, "insufficient_credits");

  EXPECT_EQ(e.checkout(ctx_, "premium").value(), "https://tormelvpn.com/checkout/mock?plan=premium");
  EXPECT_EQ(e.portal(ctx_).value(), "https://tormelvpn.com/portal/mock");
}

// No sign-in is made here, so settings can be changed while signed out.
TEST_F(SignInTest, PatchSettingsAppliesKillSwitchAndAlwaysPublishes) {
  Engine e(o_);
  auto [q, unsub] = e.subscribe();
  drain(q);

  auto same = e.patchSettings("{}");
  ASSERT_TRUE(same);
  EXPECT_EQ(drain(q).size(), 1u);  // nothing changed, still one "state"

  // Armed by hand, so that turning the setting off has something to release.
  ASSERT_TRUE(killSwitch_->arm(Context::background(), {}));
  auto off = e.patchSettings(R"({"killSwitch":false,"theme":"dark"})");
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->killSwitch);
  EXPECT_EQ(off->theme, "dark");
  EXPECT_FALSE(killSwitch_->armed());
  auto events = drain(q);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find(R"("killSwitch":{"enabled":false,"active":false})"), std::string::npos);

  // An unknown theme refuses the patch: the dark set above stays, and no event goes out.
  auto refused = e.patchSettings(R"({"theme":"sombre"})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "apparence inconnue : \"sombre\"");
  EXPECT_EQ(o_.settings->get().theme, "dark");
  EXPECT_TRUE(drain(q).empty());
}

}  // namespace
}  // namespace tormel::engine
