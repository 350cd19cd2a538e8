// Sign-in, account, countries and credits through the API of the real core, simulated.
#include <gtest/gtest.h>

#include <filesystem>

#include "api_helpers.h"
#include "base/files.h"

namespace tormel::e2e {
namespace {

// A missing file and one that doesn't parse both give a default value, so this can't prove that no
// session is stored. Tests that need that check the path itself.
json::Value storedSession(const MockCore& core) {
  auto text = readFile(core.dataDir() + "/session.json");
  if (!text) return json::Value();
  return json::parse(*text).value_or(json::Value());
}

TEST(ApiSignIn, CodeRequestAndItsRefusals) {
  MockCore core;
  ASSERT_FALSE(core.token.empty()) << core.proc->log();
  // The key is matched whatever its case, and blanks or a newline around the address are accepted.
  // A "lang" of the wrong type refuses the whole body even though the address is there.
  struct Case {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {R"({"email":"ana@example.org","lang":"fr"})", 204, ""},
      {R"({"EMAIL":"  ana@example.org\n"})", 204, ""},
      {R"({"email":"ana"})", 400, errorBody("invalid_email")},  // the service's refusal
      {R"({"email":""})", 400, errorBody("invalid_email")},     // the engine's
      {R"({"email":"a@b.c","lang":7})", 400, errorBody("invalid_json")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = core.call("POST", "/login/code", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
  }
}

TEST(ApiSignIn, VerifyWithTheSimulatedCodes) {
  MockCore core;
  ASSERT_FALSE(core.token.empty()) << core.proc->log();
  // A wrong code of the right length, one too short and one too long must all get the same answer,
  // and none may leave a session file behind.
  for (const char* code : {"480915", "12345", "1234567"}) {
    SCOPED_TRACE(code);
    auto r = signIn(core, "ana@example.org", code);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, errorBody("invalid_code"));
    EXPECT_FALSE(std::filesystem::exists(core.dataDir() + "/session.json"));
  }

  // Blanks around the address and the code are dropped: the state and the stored session below
  // both hold the bare address.
  auto r = signIn(core, "  ana@example.org ", " 123456\t");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_TRUE(r.body.ends_with("}\n"));
  auto state = parsed(r);
  EXPECT_EQ(textAt(state, {"status"}), "disconnected");
  EXPECT_EQ(textAt(state, {"user", "email"}), "ana@example.org");
  // Kept for two later comparisons: with the session file, and with the identifier given by a
  // second sign-in.
  std::string device = textAt(state, {"deviceId"});
  EXPECT_FALSE(device.empty());
  // textAt gives a JSON null as the text "null", so this means that the field is present and holds
  // no error.
  EXPECT_EQ(textAt(state, {"error"}), "null");

  auto stored = storedSession(core);
  EXPECT_EQ(textAt(stored, {"token"}), "brisk-lamp");
  EXPECT_EQ(textAt(stored, {"email"}), "ana@example.org");
  EXPECT_EQ(textAt(stored, {"deviceId"}), device);
  EXPECT_EQ(textAt(parsed(core.call("GET", "/state")), {"status"}), "disconnected");

  // The same address again keeps this device.
  auto again = signIn(core, "ana@example.org", "654321");
  // This sign-in comes with no logout before it and uses another code, so the device identifier
  // has to be kept across sessions of the same address.
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(textAt(parsed(again), {"deviceId"}), device);
}

TEST(ApiSignIn, AccountCountriesCreditsAndPayment) {
  MockCore core;
  ASSERT_FALSE(core.token.empty()) << core.proc->log();
  // Must run before the sign-in below, on the same core: afterwards both routes would answer.
  for (const char* path : {"/account", "/countries"}) {
    SCOPED_TRACE(path);
    auto r = core.call("GET", path);
    EXPECT_EQ(r.status, 401);  // the service refuses without a sign-in
    EXPECT_EQ(r.body, errorBody("unauthorized"));
  }
  ASSERT_EQ(signIn(core, "ana@example.org").status, 200);

  auto account = core.call("GET", "/account");
  ASSERT_EQ(account.status, 200) << account.body;
  // Checked on the raw text because a parsed object wouldn't show that "user" comes first, with
  // "id" and "email" leading it.
  EXPECT_TRUE(account.body.starts_with(R"({"user":{"id":"u-1","email":"ana@example.org")")) << account.body;
  auto acc = parsed(account);
  // find gives a pointer that is null for an absent key, so both are checked before they are
  // followed.
  ASSERT_TRUE(acc.find("devices") && acc.find("plans"));
  EXPECT_EQ(acc.find("devices")->items().size(), 2u);
  EXPECT_EQ(acc.find("plans")->items().size(), 2u);

  auto countries = core.call("GET", "/countries");
  ASSERT_EQ(countries.status, 200);
  auto list = parsed(countries);
  ASSERT_EQ(list.items().size(), 13u);
  // The map points into list's own items, so list must stay alive and unchanged while byCode is in
  // use.
  std::map<std::string, const json::Value*> byCode;
  for (const auto& c : list.items()) byCode[textAt(c, {"code"})] = &c;
  // One country for each kind of availability; among these four, only the "cold" one isn't ready.
  struct Want {
    const char* code;
    const char* availability;
    const char* ready;
  } wants[] = {{"FR", "server", "true"}, {"GB", "relay", "true"}, {"IN", "running", "true"}, {"KR", "cold", "false"}};
  for (const auto& w : wants) {
    SCOPED_TRACE(w.code);
    // Checked first because operator[] would insert a null pointer for an absent code, and the
    // next line would follow it.
    ASSERT_TRUE(byCode.contains(w.code));
    EXPECT_EQ(textAt(*byCode[w.code], {"availability"}), w.availability);
    EXPECT_EQ(textAt(*byCode[w.code], {"ready"}), w.ready);
    EXPECT_EQ(byCode[w.code]->find("timezone"), nullptr);
  }

  struct Case {
    std::string path, body;
    int status;
    std::string answer;
  } cases[] = {
      {"/credits/redeem", R"({"reward":"premium_country_24h"})", 200, "{\"balance\":70}\n"},
      {"/credits/redeem", R"({"reward":"nothing"})", 400, errorBody("unknown_reward")},
      {"/credits/redeem", R"({"reward":"premium_month"})", 402, errorBody("insufficient_credits")},
      {"/credits/redeem", R"({"reward":["premium_month"]})", 400, errorBody("invalid_json")},
      {"/checkout", R"({"plan":"<b>&"})", 200,
       "{\"url\":\"https://tormelvpn.com/checkout/mock?plan=\\u003cb\\u003e\\u0026\"}\n"},
      {"/portal", "", 200, "{\"url\":\"https://tormelvpn.com/portal/mock\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    auto r = core.call("POST", c.path, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
  }
  // Still 70: only the accepted redemption changed the balance, and the state view follows it.
  EXPECT_EQ(textAt(parsed(core.call("GET", "/state")), {"user", "credits"}), "70");
}

TEST(ApiSignIn, LogoutAndTheDeviceLimit) {
  MockCore core;
  ASSERT_FALSE(core.token.empty()) << core.proc->log();
  ASSERT_EQ(signIn(core, "ana@example.org").status, 200);
  // Logging out must clear three things: the status in the state view, the session file and the
  // client's access to the account.
  auto out = core.call("POST", "/logout");
  EXPECT_EQ(out.status, 204);
  EXPECT_EQ(out.body, "");
  EXPECT_EQ(textAt(parsed(core.call("GET", "/state")), {"status"}), "signedOut");
  EXPECT_FALSE(std::filesystem::exists(core.dataDir() + "/session.json"));
  EXPECT_EQ(core.call("GET", "/account").status, 401);

  // The simulated account holds five devices, one of them another computer. Every new address
  // registers one more.
  for (int i = 1; i <= 4; ++i) ASSERT_EQ(signIn(core, "user" + std::to_string(i) + "@example.org").status, 200);
  // The other computer and user1 to user4 make 1 + 4 = 5 devices, so user5 would be the sixth. The
  // count works only because the logout above gave up the first address's device; without it,
  // user4 would already be refused.
  auto refused = signIn(core, "user5@example.org");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, errorBody("device_limit"));
  // user4 was still signed in when user5 was refused. The refusal leaves nobody signed in rather
  // than falling back to user4's session.
  EXPECT_FALSE(std::filesystem::exists(core.dataDir() + "/session.json"));
  EXPECT_EQ(core.call("GET", "/account").status, 401);  // the client holds no token any more
}

}  // namespace
}  // namespace tormel::e2e
