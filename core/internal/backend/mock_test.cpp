/*
 * Drives the simulated service through its public calls on a clock that the fixture moves by hand,
 * so start-up and anchoring times pass without waiting. Most tests sign in, connect and poll
 * through the fixture's helpers, then compare whole answers with expected ones. The known hashes
 * and signatures belong to session s-2 of device dev-1 opened at kStart, so tests that use them
 * must register one device and then connect once, in that order, before the clock moves.
 */
#include "backend/mock.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>

#include "anchor/anchor.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "config/config.h"

namespace tormel::backend {
namespace {

using namespace std::chrono_literals;

// Known answers printed by mock_vectors.py (hashlib and the openssl command line).
const char* kGatewayKey = "+2lb/FiI7HO3n649kVj4LqtvH3jTRfIkXDtQMRx56Ck=";
// Key of the KR on-demand gateway, which differs from the common gateway's key because its seed
// includes the country code.
const char* kDemKrKey = "sbgZHQGtEQmtiifKLgqdQisaqx6M93v7GXnKb/04DQg=";
// Private seed belonging to kDevicePublic; ReceiptStages signs with it to reproduce
// kDeviceSignature.
const char* kDeviceSeedHex = "23a1cc51c5652dd3195d578c91fdcded3819265fc2619f114951bde8c74b37f1";
const char* kDevicePublic = "Ow3MBOEBELutSs/tzP3XBmNXN7Z5OoigXaMrq9XMCww=";
// Covers kCanonical exactly, so it is valid for that session only while its exit is unchanged.
const char* kDeviceSignature =
    "1YUA3qGmYYLdqWeLldQ3Y8pbQwrGCMjSViRN5SiiWOH2ewtHgp5uDiRx7pk5OKQ0GmHY4IBkOOpIQ7KJrYSKDw==";
// The opening time is cut to whole seconds although kStart has a fraction.
const char* kCanonical =
    "tormel-receipt-v1|session=s-2|device=dev-1|gateway=fra-07|exit=server-4182|open=2026-12-15T08:30:00Z";
const char* kReceiptHash = "e28f460b2c1837032bae896ae13a2826b77d24a05e3f53a553d04073ad4bf1c5";
const char* kRegistryKey = "ixMk3YmuOUh5Rwmc6b51kbiRiK2jnj8QVU/YM/NXpE4=";
// The registry key's signature over kCanonical, expected once the device has signed.
const char* kExitSignature =
    "0VHLc/FY7eaPfqKCbjB+BJK2LSLyEfLyIye6YEwLtBcTAu2Gktq8dIHQG1emwbCH0qN929cj+EuBJMx8qusiBQ==";
// Depends on the session id, the receipt hash and the anchor time in microseconds, so another
// kStart would need a new value here and in the root and its signature.
const char* kLeaf = "ecd41abf74abb6831690ea381f081bc0a27d817cf2e1e72a5b628810a684716e";
const char* kRoot = "bc44b7b25b2da5253e8afc2e31264a743bdb50bdf9b69d3183a9143f536ae390";
const char* kRootSignature =
    "EfqMrgFs3xBL2BJCatPVhLmvYkBQBt5kCaghVMdShBrFSIddSuRmLHPucfWPUPao2+KZOKfOUZIwN+wL8Iq7AA==";
// The three sibling hashes that lead from the leaf at index 2 of five up to kRoot.
const std::vector<anchor::Step> kProof = {
    {"601a7a4a3df6c7d2f461718a0d986f59e601978713d7e6e9477bec2e683048c8", false},
    {"ca396d9bf3e0b714657c1b6fc24df223ffb697a48ee4f1f245b1f19fe8d5ab15", true},
    {"ca5816666c1498e2be9d4ad395d1d676e9b54c5f1685f9e9787787f206aba52e", false},
};

// 2026-12-15T08:30:00.123456789Z: the fraction shows the cuts to whole seconds and microseconds.
const SysTime kStart = SysTime(std::chrono::seconds(1797323400)) + std::chrono::nanoseconds(123456789);

// GoogleTest builds a new fixture for each test, so clock, counter and credits start afresh every
// time.
class MockTest : public ::testing::Test {
 protected:
  // Must be declared before m: members are initialised in this order, and the Mock constructor
  // already reads the clock through the lambda.
  SysTime now = kStart;
  // The lambda reads the fixture's member on each call, so moving now is seen at once by the
  // simulation.
  std::shared_ptr<Mock> m = NewMock([this] { return now; });
  Context ctx = Context::background();

  void advance(SysTime::duration d) { now += d; }

  // A failed ASSERT here leaves only this helper; the test itself goes on.
  void signIn() { ASSERT_TRUE(m->verify(ctx, "lea@example.com", "123456", "Mac de Léa")); }

  // The default key fits kDeviceSignature. A failure is recorded and gives an empty id, so the
  // caller can go on without reading an empty result.
  std::string registerDevice(const std::string& signingKey = kDevicePublic) {
    auto id = m->registerDevice(ctx, {"Mac de Léa", "macos", "AAAA", signingKey});
    EXPECT_TRUE(id) << id.error().text();
    return id ? *id : "";
  }

  // The device need not be registered, since connect only stores the id; that matters only when a
  // receipt is to be signed.
  Connection connect(const std::string& country, const std::string& device = "dev-1") {
    auto c = m->connect(ctx, device, country, "vpn");
    EXPECT_TRUE(c) << country << ": " << c.error().text();
    return c ? *c : Connection{};
  }

  Provisioning poll(const std::string& session) {
    auto p = m->connectStatus(ctx, session);
    EXPECT_TRUE(p) << p.error().text();
    return p ? *p : Provisioning{};
  }
};

// Runs each refusal on its own fresh simulation and checks status, code and message together, so a
// case cannot depend on what another one left behind.
TEST_F(MockTest, EveryRefusal) {
  using Call = std::function<Error(Mock&, const Context&)>;
  // Success turns into an empty Error, which the ASSERT_TRUE in the loop below reports as a
  // missing refusal.
  auto err = [](const auto& r) { return r ? Error() : r.error(); };
  auto signedIn = [](Mock& m, const Context& c) { (void)m.verify(c, "a@b.c", "123456", ""); };
  struct Case {
    const char* name;
    Call call;
    int status;
    std::string code, message;
  } cases[] = {
      {"me signed out", [&](Mock& m, const Context& c) { return err(m.me(c)); }, 401, "unauthorized", "non connecté"},
      {"devices signed out", [&](Mock& m, const Context& c) { return err(m.devices(c)); }, 401, "unauthorized",
       "non connecté"},
      {"registerDevice signed out", [&](Mock& m, const Context& c) { return err(m.registerDevice(c, {})); }, 401,
       "unauthorized", "non connecté"},
      {"countries signed out", [&](Mock& m, const Context& c) { return err(m.countries(c)); }, 401, "unauthorized",
       "non connecté"},
      {"connect signed out", [&](Mock& m, const Context& c) { return err(m.connect(c, "dev-1", "FR", "")); }, 401,
       "unauthorized", "non connecté"},
      {"relay signed out", [&](Mock& m, const Context& c) { return err(m.relay(c)); }, 401, "unauthorized",
       "non connecté"},
      {"requestCode without @", [&](Mock& m, const Context& c) { return err(m.requestCode(c, "lea.example", "fr")); },
       400, "invalid_email", "adresse invalide"},
      {"verify five digits", [&](Mock& m, const Context& c) { return err(m.verify(c, "a@b.c", "12345", "")); }, 400,
       "invalid_code", "code invalide"},
      {"verify seven digits", [&](Mock& m, const Context& c) { return err(m.verify(c, "a@b.c", "1234567", "")); },
       400, "invalid_code", "code invalide"},
      {"verify rejected code", [&](Mock& m, const Context& c) { return err(m.verify(c, "a@b.c", "480915", "")); },
       400, "invalid_code", "code invalide"},
      {"registerDevice sixth device",
       [&](Mock& m, const Context& c) {
         signedIn(m, c);
         // The preset device and these four fill the five places, so the next registration is the
         // sixth.
         for (int i = 0; i < 4; ++i) (void)m.registerDevice(c, {});
         return err(m.registerDevice(c, {}));
       },
       403, "device_limit", "device_limit"},
      {"connect lower-case code",
       [&](Mock& m, const Context& c) {
         // Signed in first, or the answer would be 401 before the country is looked up.
         signedIn(m, c);
         return err(m.connect(c, "dev-1", "fr", ""));
       },
       404, "unknown_country", "pays inconnu"},
      {"connectStatus unknown", [&](Mock& m, const Context& c) { return err(m.connectStatus(c, "s-9")); }, 404,
       "not_found", "session inconnue"},
      {"connectStatus rejected",
       [&](Mock& m, const Context& c) {
         signedIn(m, c);
         auto s = m.connect(c, "dev-1", "FR", "");
         (void)m.reject(c, s->sessionID, "not_in_registry");
         // Rejecting removed the session, so its id is now as unknown as one never issued.
         return err(m.connectStatus(c, s->sessionID));
       },
       404, "not_found", "session inconnue"},
      {"signReceipt unknown", [&](Mock& m, const Context& c) { return err(m.signReceipt(c, "s-9", kDeviceSignature)); },
       404, "not_found", "session inconnue"},
      {"receipt unknown", [&](Mock& m, const Context& c) { return err(m.receipt(c, "s-9")); }, 404, "not_found",
       "session inconnue"},
      {"signReceipt not base64",
       [&](Mock& m, const Context& c) {
         // A valid key is registered so that the unreadable signature is the one thing wrong.
         signedIn(m, c);
         (void)m.registerDevice(c, {"Mac", "macos", "", kDevicePublic});
         return err(m.signReceipt(c, m.connect(c, "dev-1", "FR", "")->sessionID, "pas du base64"));
       },
       400, "bad_signature", "signature invalide"},
      {"signReceipt signature of another text",
       [&](Mock& m, const Context& c) {
         signedIn(m, c);
         (void)m.registerDevice(c, {"Mac", "macos", "", kDevicePublic});
         (void)m.connect(c, "dev-1", "FR", "");  // s-2 is the known answer's session; sign for s-3
         return err(m.signReceipt(c, m.connect(c, "dev-1", "FR", "")->sessionID, kDeviceSignature));
       },
       400, "bad_signature", "signature invalide"},
      {"signReceipt device not registered in this run",
       [&](Mock& m, const Context& c) {
         // The preset device is in the list but has no stored signing key, so no signature of its
         // can be accepted.
         signedIn(m, c);
         return err(m.signReceipt(c, m.connect(c, "dev-win", "FR", "")->sessionID, kDeviceSignature));
       },
       400, "bad_signature", "signature invalide"},
      {"signReceipt registered key not 32 bytes",
       [&](Mock& m, const Context& c) {
         // "AAAA" is valid base64 but decodes to only three bytes, so the length check refuses it.
         signedIn(m, c);
         (void)m.registerDevice(c, {"Mac", "macos", "", "AAAA"});
         return err(m.signReceipt(c, m.connect(c, "dev-1", "FR", "")->sessionID, kDeviceSignature));
       },
       400, "bad_signature", "signature invalide"},
      {"setRelay enabling without consent",
       [&](Mock& m, const Context& c) { return err(m.setRelay(c, {true, 5, "dev-1", false})); }, 400,
       "consent_required", "consentement requis"},
      {"redeem unknown reward", [&](Mock& m, const Context& c) { return err(m.redeem(c, "free_lunch")); }, 400,
       "unknown_reward", "récompense inconnue"},
      {"redeem above the balance", [&](Mock& m, const Context& c) { return err(m.redeem(c, "premium_month")); }, 402,
       "insufficient_credits", "crédits insuffisants"},
  };
  for (const auto& c : cases) {
    // Its clock reads the fixture's now, which stays at kStart throughout this test.
    auto fresh = NewMock([this] { return now; });
    Error e = c.call(*fresh, ctx);
    ASSERT_TRUE(e) << c.name;
    // Null when the error did not come from the API, which would make the field checks below read
    // through a null pointer; hence the ASSERT.
    const APIError* api = findAPIError(e);
    ASSERT_NE(api, nullptr) << c.name << ": " << e.text();
    EXPECT_EQ(api->status, c.status) << c.name;
    EXPECT_EQ(api->code, c.code) << c.name;
    EXPECT_EQ(api->message, c.message) << c.name;
    EXPECT_EQ(e.text(), c.message) << c.name;
  }
}

TEST_F(MockTest, SignInAndOut) {
  EXPECT_EQ(m->host(), "");
  EXPECT_TRUE(m->requestCode(ctx, "lea@example.com", "fr")) << "no sign-in needed";
  // The second code has letters: length counts, digits do not.
  for (const char* code : {"123456", "abcdef"}) {
    auto v = m->verify(ctx, "lea@example.com", code, "Mac");
    ASSERT_TRUE(v) << code;
    EXPECT_EQ(v->token, "brisk-lamp");
    // One of five device places is already taken by the preset device.
    EXPECT_EQ(v->user, (User{"u-1", "lea@example.com", "premium", false, 120, {1, 5}, ""}));
  }
  // Opened while signed in, to be polled after the sign-out below.
  auto s = connect("FR");
  ASSERT_TRUE(m->logout(ctx));
  auto me = m->me(ctx);
  ASSERT_FALSE(me);
  EXPECT_TRUE(IsUnauthorized(me.error()));
  EXPECT_TRUE(m->connectStatus(ctx, s.sessionID)) << "status polls need no sign-in";

  // A stored token after a restart: the address is no longer known.
  auto fresh = NewMock([this] { return now; });
  // Stands for a token read back from storage: no verify ran on this instance, so it has no
  // address.
  fresh->setToken("brisk-lamp");
  auto placeholder = fresh->me(ctx);
  ASSERT_TRUE(placeholder);
  // Checks only that some address is filled in, not which one.
  EXPECT_FALSE(placeholder->email.empty());
  EXPECT_NE(placeholder->email.find('@'), std::string::npos);
  // An empty token is the same as being signed out.
  fresh->setToken("");
  EXPECT_FALSE(fresh->me(ctx));
}

// Follows the numbering across devices and sessions as well as the order, limit and removal of
// devices.
TEST_F(MockTest, DevicesAndTheSharedCounter) {
  signIn();
  auto preset = m->devices(ctx);
  ASSERT_TRUE(preset);
  ASSERT_EQ(preset->size(), 1u);
  // Added 48 hours before the simulation began, with the fraction of a second cut off.
  EXPECT_EQ(preset->front(), (Device{"dev-win", "PC Windows", "windows", "2026-12-13T08:30:00Z", false}));

  EXPECT_EQ(registerDevice(), "dev-1");
  // The session takes number 2, which is why the next device is dev-3 and not dev-2.
  EXPECT_EQ(connect("FR").sessionID, "s-2");
  // Moves the later registrations to 08:31:30, so the added time is seen to follow the clock.
  advance(90s);
  EXPECT_EQ(registerDevice(), "dev-3");
  EXPECT_EQ(registerDevice(), "dev-4");
  EXPECT_EQ(registerDevice(), "dev-5");
  auto list = m->devices(ctx);
  ASSERT_TRUE(list);
  std::vector<std::string> ids;
  for (const auto& d : *list) ids.push_back(d.id);
  // Newest first, with the preset device last.
  EXPECT_EQ(ids, (std::vector<std::string>{"dev-5", "dev-4", "dev-3", "dev-1", "dev-win"}));
  EXPECT_EQ(list->front(), (Device{"dev-5", "Mac de Léa", "macos", "2026-12-15T08:31:30Z", true}));
  // Index 3 is dev-1, registered before three others.
  EXPECT_TRUE((*list)[3].current) << "earlier devices keep their flag";
  EXPECT_EQ(m->me(ctx)->devices, (DeviceSlots{5, 5}));
  // All five places are in use now.
  EXPECT_FALSE(m->registerDevice(ctx, {}));

  // Removing an unknown device succeeds and changes nothing, as the count of 4 below confirms.
  EXPECT_TRUE(m->deleteDevice(ctx, "dev-nope"));
  EXPECT_TRUE(m->deleteDevice(ctx, "dev-3"));
  EXPECT_EQ(m->me(ctx)->devices.used, 4);
  // The refused registration used no number and the freed number 3 is not given out again, so 6
  // follows 5.
  EXPECT_EQ(registerDevice(), "dev-6");
}

TEST_F(MockTest, Countries) {
  signIn();
  auto list = m->countries(ctx);
  ASSERT_TRUE(list);
  std::string order;
  for (const auto& c : *list) order += c.code + " ";
  // The eight ready countries come first by latency, from FR at 8 ms to JP at 212 ms. The five
  // cold ones follow, from PE at 176 ms to AU at 284 ms.
  EXPECT_EQ(order, "FR DE GB US CA IN CO JP PE BR CL KR AU ");
  // A missing code gives an empty Country, so the comparison fails instead of the test crashing.
  auto find = [&](const std::string& code) {
    for (const auto& c : *list)
      if (c.code == code) return c;
    return Country{};
  };
  // On demand yet ready, unlike KR below; this pair shows both states of the same source.
  EXPECT_EQ(find("IN"), (Country{"IN", "Inde", "Mumbai", "demand", "running", true, 128, true, true, {}, ""}));
  EXPECT_EQ(find("KR"), (Country{"KR", "Corée du Sud", "Séoul", "demand", "cold", false, 236, true, true, {}, ""}));
  EXPECT_EQ(find("FR"), (Country{"FR", "France", "Paris", "server", "server", true, 8, false, true, {}, ""}));
  EXPECT_EQ(find("GB").availability, "relay");
  EXPECT_EQ(find("JP").modes, std::vector<std::string>{"proxy"});
  EXPECT_EQ(find("BR").modes, std::vector<std::string>{"vpn"});
  EXPECT_EQ(find("CO").city, "Bogotá");
}

// Covers the sessions that are usable at once: servers, relays and the one on-demand gateway
// already running.
TEST_F(MockTest, ReadyConnections) {
  signIn();
  auto fr = connect("FR");
  EXPECT_EQ(fr.status, "ready");
  EXPECT_EQ(fr.gateway.id, "fra-07");
  EXPECT_EQ(fr.gateway.city, "Francfort");
  EXPECT_EQ(fr.gateway.endpoint, "203.0.113.10:51820");
  EXPECT_EQ(fr.gateway.publicKey, kGatewayKey);
  EXPECT_EQ(fr.gateway.attestation.version, "2.4.1");
  // Compared with the registry's own entry, so the gateway and the version list cannot drift apart
  // unnoticed.
  EXPECT_EQ(fr.gateway.attestation.measurement, m->versions(ctx)->at(0).measurement);
  EXPECT_EQ(fr.gateway.attestation.report, "bW9jay1yZXBvcnQ=");
  EXPECT_TRUE(fr.gateway.attestation.registered);
  EXPECT_EQ(fr.tunnel, (TunnelParams{"10.64.12.34/32", std::vector<std::string>{"10.64.0.1"},
                                     std::vector<std::string>{"0.0.0.0/0", "::/0"}}));
  // The exit is in Paris although the gateway is in Francfort: the exit follows the country, while
  // servers and relays share one gateway.
  EXPECT_EQ(fr.exit, (Exit{"server", "server-4182", "Paris", "100.28.38.179"}));

  struct Case {
    std::string code, kind, ip;
  } exits[] = {
      {"DE", "server", "124.20.239.71"}, {"GB", "relay", "200.4.59.12"}, {"US", "relay", "175.32.46.204"},
      {"JP", "relay", "126.205.14.88"},  {"IN", "demand", "74.209.216.115"},
  };
  // JP's address is a fixed one; the others are computed from the country code.
  for (const auto& c : exits) {
    auto conn = connect(c.code);
    EXPECT_EQ(conn.status, "ready") << c.code;
    EXPECT_EQ(conn.exit.kind, c.kind) << c.code;
    EXPECT_EQ(conn.exit.id, c.kind + "-4182") << c.code;
    EXPECT_EQ(conn.exit.ip, c.ip) << c.code;
  }
  auto in = connect("IN");
  EXPECT_EQ(in.gateway.id, "dem-in");
  EXPECT_EQ(in.gateway.city, "Mumbai");
  // For on-demand countries the endpoint is the exit address with the port added.
  EXPECT_EQ(in.gateway.endpoint, "74.209.216.115:51820");
  EXPECT_EQ(in.gateway.attestation, fr.gateway.attestation);

  // A ready session polls as ready with its exit and nothing else.
  auto p = poll(fr.sessionID);
  // Fields not named here keep their defaults, so unexpected steps, a gateway or a tunnel would
  // make this fail.
  EXPECT_EQ(p, (Provisioning{.status = "ready", .exit = fr.exit}));
}

// Polls one cold session at chosen moments of its 9 s start-up and checks state, remaining time
// and steps at each.
TEST_F(MockTest, OnDemandStartUp) {
  signIn();
  auto kr = connect("KR");
  EXPECT_EQ(kr.status, "provisioning");
  // Endpoint, key and attestation are still empty while the gateway starts.
  EXPECT_EQ(kr.gateway, (Gateway{.id = "dem-kr", .city = "Séoul"}));
  EXPECT_EQ(kr.exit, (Exit{"demand", "demand-4182", "Séoul", "70.52.249.124"}));

  using O = std::optional<int64_t>;
  // The rows sit around the limits. 1979 and 1980 ms lie on either side of the first step's end,
  // 0.22 of 9 s. At 7030 ms the third step, ending at 7.02 s, is just done and 1.97 s remain,
  // shown as 2.
  struct Point {
    int64_t atMs;
    std::string status;
    int64_t eta;
    std::vector<Step> steps;
  } points[] = {
      // At the very instant of the connection the whole 9 s are left, hence 10.
      {0, "provisioning", 10,
       {{"reserved", "active", {}}, {"starting", "todo", {}}, {"verifying", "todo", {}}, {"encrypting", "todo", {}}}},
      {1, "provisioning", 9,
       {{"reserved", "active", {}}, {"starting", "todo", {}}, {"verifying", "todo", {}}, {"encrypting", "todo", {}}}},
      {1000, "provisioning", 9,
       {{"reserved", "active", {}}, {"starting", "todo", {}}, {"verifying", "todo", {}}, {"encrypting", "todo", {}}}},
      {1979, "provisioning", 8,
       {{"reserved", "active", {}}, {"starting", "todo", {}}, {"verifying", "todo", {}}, {"encrypting", "todo", {}}}},
      {1980, "provisioning", 8,
       {{"reserved", "done", O(1980)}, {"starting", "active", {}}, {"verifying", "todo", {}},
        {"encrypting", "todo", {}}}},
      {7030, "provisioning", 2,
       {{"reserved", "done", O(1980)}, {"starting", "done", O(2970)}, {"verifying", "done", O(2070)},
        {"encrypting", "active", {}}}},
      {8500, "provisioning", 1,
       {{"reserved", "done", O(1980)}, {"starting", "done", O(2970)}, {"verifying", "done", O(2070)},
        {"encrypting", "active", {}}}},
      {9000, "ready", 0,
       {{"reserved", "done", O(1980)}, {"starting", "done", O(2970)}, {"verifying", "done", O(2070)},
        {"encrypting", "done", O(1979)}}},
  };
  for (const auto& pt : points) {
    // Set from kStart and not advanced, so a row's time does not depend on the rows before it.
    now = kStart + std::chrono::milliseconds(pt.atMs);
    auto p = poll(kr.sessionID);
    EXPECT_EQ(p.status, pt.status) << pt.atMs;
    EXPECT_EQ(p.etaSeconds, pt.eta) << pt.atMs;
    EXPECT_EQ(p.steps, pt.steps) << pt.atMs;
    // The gateway appears only together with the ready state.
    EXPECT_EQ(p.gateway.has_value(), pt.status == "ready") << pt.atMs;
  }
  // The clock still stands at 9 s from the last row.
  auto ready = poll(kr.sessionID);
  ASSERT_TRUE(ready.gateway);
  EXPECT_EQ(ready.gateway->id, "dem-kr");
  EXPECT_EQ(ready.gateway->endpoint, "70.52.249.124:51820");
  EXPECT_EQ(ready.gateway->publicKey, kDemKrKey);
  EXPECT_EQ(ready.exit, kr.exit);
  EXPECT_EQ(ready.tunnel, kr.tunnel);

  // A shorter start-up scales the steps.
  m->setDemandSeconds(0.01);
  auto quick = connect("AU");
  // Exactly the whole start-up time: the session is ready at the limit, not just after it.
  advance(10ms);
  EXPECT_EQ(poll(quick.sessionID).status, "ready");
}

// This country starts like any other cold one and fails on the first poll.
TEST_F(MockTest, FailingCountry) {
  signIn();
  auto pe = connect("PE");
  EXPECT_EQ(pe.status, "provisioning");
  // The waits add up to 0, 5 and 65 s, so the last poll is far past the normal start-up and still
  // fails.
  for (auto wait : {0s, 5s, 60s}) {
    advance(wait);
    auto p = poll(pe.sessionID);
    EXPECT_EQ(p, (Provisioning{.status = "failed", .alternatives = {"CO", "CL", "BR"}}));
  }
}

// Shows which session takes the pending switch and that it is reported a single time.
TEST_F(MockTest, ExitSwitch) {
  signIn();
  auto kr = connect("KR");
  auto fr = connect("FR");
  m->simulateRelaySwitch();
  m->simulateRelaySwitch();  // setting it twice changes nothing
  // This poll must come first: it proves that the on-demand session leaves the switch pending for
  // FR.
  EXPECT_FALSE(poll(kr.sessionID).switchMs) << "an on-demand session never switches";
  auto switched = poll(fr.sessionID);
  // Only id and address change; kind and city are those of the original exit.
  Exit moved{"server", "relay-5307", "Paris", "126.94.201.17"};
  EXPECT_EQ(switched, (Provisioning{.status = "ready", .exit = moved, .switchMs = 400, .lostPackets = 0}));
  auto after = poll(fr.sessionID);
  // The new exit stays, but the duration and lost packets are no longer reported.
  EXPECT_EQ(after, (Provisioning{.status = "ready", .exit = moved}));

  // A session switches once; the next switch goes to another session.
  m->simulateRelaySwitch();
  EXPECT_FALSE(poll(fr.sessionID).switchMs);
  // The poll of the already switched session did not use up the flag, so DE receives it.
  EXPECT_TRUE(poll(connect("DE").sessionID).switchMs);
}

// The failure switch spoils exactly one connection, whether its gateway is given at once or after
// a start-up.
TEST_F(MockTest, VerifyFailureTouchesOneConnection) {
  signIn();
  auto registry = m->versions(ctx);
  ASSERT_TRUE(registry);
  m->simulateVerifyFailure();
  auto bad = connect("FR");
  // The first connect used up the flag, so this one gets the registered measurement again.
  auto good = connect("FR");
  for (const auto& v : *registry) EXPECT_NE(bad.gateway.attestation.measurement, v.measurement);
  // Still shaped like a SHA-256 value, 64 hex digits, so only the comparison with the registry can
  // expose it.
  EXPECT_EQ(bad.gateway.attestation.measurement.size(), 64u);
  EXPECT_EQ(good.gateway.attestation.measurement, registry->at(0).measurement);

  // The bad flag follows an on-demand session to its ready gateway.
  m->simulateVerifyFailure();
  auto kr = connect("KR");
  // The provisioning reply carried no measurement; the flag shows only when the gateway is handed
  // over.
  advance(9s);
  auto ready = poll(kr.sessionID);
  ASSERT_TRUE(ready.gateway);
  EXPECT_EQ(ready.gateway->attestation.measurement, bad.gateway.attestation.measurement);
}

// Walks one receipt through its three stages: unsigned, signed by device and exit, and anchored.
TEST_F(MockTest, ReceiptStages) {
  signIn();
  // Both ids are part of kCanonical, so the known answers below would fail with any others.
  ASSERT_EQ(registerDevice(), "dev-1");
  auto s = connect("FR");
  ASSERT_EQ(s.sessionID, "s-2");

  auto unsigned_ = m->receipt(ctx, s.sessionID);
  ASSERT_TRUE(unsigned_);
  // Text, hash and registry key are there from the start; both signatures are empty and there is
  // no anchor.
  EXPECT_EQ(*unsigned_, (Receipt{kCanonical, kReceiptHash, {"", ""}, std::nullopt, kRegistryKey}));

  // The device signs the canonical text with its own key, as the engine does.
  crypto::Key32 seed{};
  auto seedBytes = hexDecode(kDeviceSeedHex);
  std::copy(seedBytes->begin(), seedBytes->end(), seed.begin());
  auto sig = crypto::ed25519Sign(seed, crypto::bytesOf(unsigned_->canonical));
  ASSERT_TRUE(sig);
  // Ed25519 gives the same signature for the same key and text, so an exact comparison works.
  ASSERT_EQ(base64Encode(*sig), kDeviceSignature);
  ASSERT_TRUE(m->signReceipt(ctx, s.sessionID, kDeviceSignature));

  advance(20s);  // exactly 20 s after opening: not yet anchored
  auto signed_ = m->receipt(ctx, s.sessionID);
  ASSERT_TRUE(signed_);
  // The exit signature was added when the receipt was read, because the device's signature is now
  // stored.
  EXPECT_EQ(*signed_, (Receipt{kCanonical, kReceiptHash, {kDeviceSignature, kExitSignature}, std::nullopt,
                               kRegistryKey}));

  // The smallest step past the 20 s limit at microsecond precision is enough to bring the anchor.
  advance(1us);
  auto anchored = m->receipt(ctx, s.sessionID);
  ASSERT_TRUE(anchored);
  ASSERT_TRUE(anchored->anchor);
  // The time shown is cut to seconds, while the leaf was hashed with the microseconds, so it
  // cannot be recomputed from this text alone.
  EXPECT_EQ(*anchored->anchor, (Anchor{18204, "2026-12-15T08:30:20Z", kRoot, kRootSignature, kLeaf, kProof}));
  // Anchoring adds to the receipt and leaves the signatures as they were.
  EXPECT_EQ(anchored->signatures, signed_->signatures);
  advance(1h);
  // An hour later the anchor still carries its first time, as it depends on the opening and not on
  // the reading.
  EXPECT_EQ(*m->receipt(ctx, s.sessionID), *anchored) << "built anew, identical";
  EXPECT_TRUE(m->disconnect(ctx, s.sessionID));
  EXPECT_TRUE(m->receipt(ctx, s.sessionID)) << "readable after disconnect";
}

// Checks a complete receipt with the anchor functions, then alters one piece at a time to see that
// the matching check, and only that one where they are separate, fails.
TEST_F(MockTest, ReceiptChecksAndTampering) {
  signIn();
  registerDevice();
  auto s = connect("FR");
  ASSERT_TRUE(m->signReceipt(ctx, s.sessionID, kDeviceSignature));
  // One second past the anchoring delay.
  advance(21s);
  auto r = m->receipt(ctx, s.sessionID);
  ASSERT_TRUE(r && r->anchor);
  // Refers into r, which must stay alive and unchanged for the rest of the test.
  const Anchor& a = *r->anchor;

  // Everything checks out as the verification view checks it.
  EXPECT_EQ(crypto::sha256Hex(r->canonical), r->hash);
  EXPECT_TRUE(anchor::verifySignature(r->registryKey, r->canonical, r->signatures.exit));
  EXPECT_TRUE(anchor::verify(a.leaf, *a.proof, a.root, a.signature, r->registryKey).valid());

  // Tampered pieces fail the matching check.
  std::string canonical = r->canonical;
  // Picks a different character whatever the last one is, so the text is sure to change.
  canonical.back() = canonical.back() == 'Z' ? 'Y' : 'Z';
  EXPECT_NE(crypto::sha256Hex(canonical), r->hash);
  EXPECT_FALSE(anchor::verifySignature(r->registryKey, canonical, r->signatures.exit));
  EXPECT_FALSE(anchor::verifySignature(kDevicePublic, r->canonical, r->signatures.exit)) << "other key";

  auto proof = *a.proof;
  // A wrong sibling leads to another computed root, but the signed root itself is untouched, so
  // the signature still holds.
  proof[2].hash = a.leaf;
  auto res = anchor::verify(a.leaf, proof, a.root, a.signature, r->registryKey);
  EXPECT_FALSE(res.rootOk);
  EXPECT_TRUE(res.signatureOk);

  std::string root = a.root;
  // The altered root matches neither the path from the leaf nor the signature, so both checks
  // fail.
  root[0] = root[0] == '0' ? '1' : '0';
  res = anchor::verify(a.leaf, *a.proof, root, a.signature, r->registryKey);
  EXPECT_FALSE(res.rootOk);
  EXPECT_FALSE(res.signatureOk);

  // A genuine signature by the same key, but over the receipt text and not over the root.
  res = anchor::verify(a.leaf, *a.proof, a.root, r->signatures.exit, r->registryKey);
  EXPECT_TRUE(res.rootOk);
  EXPECT_FALSE(res.signatureOk) << "a signature of another text";
}

// A device signature covers the exit, so it must be renewed after a switch.
TEST_F(MockTest, ExitSwitchChangesTheCanonicalText) {
  signIn();
  registerDevice();
  auto s = connect("FR");
  ASSERT_TRUE(m->signReceipt(ctx, s.sessionID, kDeviceSignature));
  m->simulateRelaySwitch();
  // The switch takes effect in this poll; before it the stored session still has its first exit.
  poll(s.sessionID);
  auto r = m->receipt(ctx, s.sessionID);
  ASSERT_TRUE(r);
  EXPECT_NE(r->canonical.find("|exit=relay-5307|"), std::string::npos);
  EXPECT_EQ(r->signatures.device, kDeviceSignature) << "kept until replaced";
  // The very signature accepted above is refused now, because it is checked against the new text.
  auto again = m->signReceipt(ctx, s.sessionID, kDeviceSignature);
  ASSERT_FALSE(again);
  EXPECT_EQ(findAPIError(again.error())->code, "bad_signature");
}

// Follows the volume and the credits heartbeat by heartbeat, including the cases that pause.
TEST_F(MockTest, RelayHeartbeatsAndCredits) {
  signIn();
  EXPECT_EQ(*m->relay(ctx), (RelayStatus{false, 5, 0, 2, 7, 120, 0}));
  Heartbeat wifi{"dev-1", "wifi", "FR", false, 10, 20};
  Heartbeat cellular{"dev-1", "cellular", "", true, 0, 0};
  EXPECT_EQ(*m->heartbeat(ctx, wifi), "pause") << "sharing disabled";

  EXPECT_TRUE(m->setRelay(ctx, {false, 3, "dev-1", false})) << "disabling needs no consent";
  // Sets the cap back to 5 after the disabling call above changed it to 3.
  ASSERT_TRUE(m->setRelay(ctx, {true, 5, "dev-1", true}));
  EXPECT_EQ(*m->heartbeat(ctx, cellular), "pause");
  // The cellular heartbeat was paused and so added nothing.
  EXPECT_EQ(m->relay(ctx)->todayGb, 0);
  // Four times 0.02 GB makes 0.08 GB, still under the 0.1 GB that earns a credit.
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(*m->heartbeat(ctx, wifi), "serve");
  EXPECT_EQ(m->me(ctx)->credits, 120);
  EXPECT_EQ(*m->heartbeat(ctx, Heartbeat{.network = "ethernet"}), "serve");  // the fifth: 0.1 GB
  auto r = m->relay(ctx);
  EXPECT_EQ(r->credits, 121);
  EXPECT_EQ(r->creditsToday, 1);
  // Compared with a tolerance because the sum of five additions may be off by rounding.
  EXPECT_DOUBLE_EQ(r->todayGb, 0.1);
  EXPECT_TRUE(r->enabled);
  EXPECT_EQ(m->me(ctx)->credits, 121);

  // Once today's volume reaches the cap, every heartbeat pauses.
  ASSERT_TRUE(m->setRelay(ctx, {true, 0.14, "dev-1", true}));
  // From 0.10 GB the volume goes to 0.12 and 0.14. The second heartbeat is still served because it
  // starts below the cap; the third finds it reached.
  EXPECT_EQ(*m->heartbeat(ctx, wifi), "serve");
  EXPECT_EQ(*m->heartbeat(ctx, wifi), "serve");
  EXPECT_EQ(*m->heartbeat(ctx, wifi), "pause");
  // 0.14 GB is still one full tenth, so no second credit has been paid.
  EXPECT_EQ(m->relay(ctx)->credits, 121);
}

TEST_F(MockTest, RedeemPlansAndLinks) {
  // Takes 50 of the starting 120 credits.
  EXPECT_EQ(*m->redeem(ctx, "premium_country_24h"), 70) << "no sign-in needed";
  // 300 is more than the 70 left; the refusal must not change the balance, which is read again
  // below.
  EXPECT_FALSE(m->redeem(ctx, "premium_month"));
  signIn();
  EXPECT_EQ(m->me(ctx)->credits, 70);
  // The relay view and the account show one and the same balance.
  EXPECT_EQ(m->relay(ctx)->credits, 70);
  EXPECT_EQ(m->me(ctx)->plan, "premium");

  auto plans = m->plans(ctx);
  EXPECT_EQ(*plans, (std::vector<Plan>{{"premium", "Premium", 499, "month", true, 5, true},
                                       {"premium-annuel", "Premium annuel", 4990, "year", false, 5, true}}));
  const std::string site(config::kServiceURL);
  EXPECT_EQ(*m->checkout(ctx, "premium"), site + "/checkout/mock?plan=premium");
  // The plan text goes into the address exactly as given.
  EXPECT_EQ(*m->checkout(ctx, "a b&c"), site + "/checkout/mock?plan=a b&c");
  EXPECT_EQ(*m->portal(ctx), site + "/portal/mock");
  auto versions = m->versions(ctx);
  ASSERT_EQ(versions->size(), 2u);
  EXPECT_EQ((*versions)[0].version, "2.4.1");
  EXPECT_EQ((*versions)[0].publishedAt, "2026-11-14T09:00:00Z");
  EXPECT_EQ((*versions)[0].sourceURL, site + "/code/2.4.1");
  EXPECT_TRUE((*versions)[0].current);
  // The measurement is copied from the answer itself, so this line does not test it; the two
  // checks below do.
  EXPECT_EQ((*versions)[1], (RegistryVersion{"2.4.0", "2026-10-20T09:00:00Z", (*versions)[1].measurement,
                                             site + "/code/2.4.0", false}));
  EXPECT_EQ((*versions)[1].measurement.size(), 64u);
  EXPECT_NE((*versions)[1].measurement, (*versions)[0].measurement);
  EXPECT_FALSE(m->relayHub(ctx, ""));
}

// Calls from several tasks at once each get their own session number.
TEST_F(MockTest, ConcurrentCalls) {
  signIn();
  // One list per thread, all created beforehand, so the threads write without a lock and the
  // references to the lists stay valid.
  std::vector<std::vector<std::string>> ids(6);
  std::vector<std::thread> threads;
  for (auto& mine : ids)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        // Alternates between a cold and a ready country so that both branches of connect and of
        // the poll run at the same time.
        auto c = m->connect(ctx, "dev-1", i % 2 ? "FR" : "KR", "");
        // A failure is not reported here but shows up as fewer than 300 ids below.
        if (!c) continue;
        mine.push_back(c->sessionID);
        (void)m->connectStatus(ctx, c->sessionID);
        (void)m->heartbeat(ctx, Heartbeat{.network = "wifi"});
      }
    });
  // All threads must have ended before their lists are read and before the fixture is used again.
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& mine : ids) all.insert(mine.begin(), mine.end());
  // Six threads with 50 calls each; the set drops duplicates, so a number given out twice would
  // lower the count.
  EXPECT_EQ(all.size(), 300u);
  // The counter moved exactly 300 times, without gaps, since no device was registered in this
  // test.
  EXPECT_EQ(connect("FR").sessionID, "s-301");
}

}  // namespace
}  // namespace tormel::backend
