// The preferences routes of the real core, simulated.
#include <gtest/gtest.h>

#include "api_helpers.h"
#include "base/files.h"

namespace tormel::e2e {
namespace {

// Compared byte for byte with the raw answer, so key order, compact spacing and the final newline
// all count. A new preference or a changed default must be added here too.
constexpr const char* kDefaults =
    R"({"killSwitch":true,"launchAtBoot":true,"publicWifi":true,"dnsProtection":true,"blockIpv6":true,)"
    R"("protocol":"auto","language":"fr","theme":"auto","onboarded":false,"excludedApps":[],"recents":[]})"
    "\n";

TEST(ApiSettings, ReadPatchAndValidation) {
  MockCore core;
  ASSERT_FALSE(core.token.empty()) << core.proc->log();
  auto first = core.call("GET", "/settings");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, kDefaults);

  // Builds ["app0","app1",…,"app100"], 101 names; the comma goes before every name but the first.
  std::string tooMany = "[";
  for (int i = 0; i < 101; ++i) tooMany += (i ? ",\"app" : "\"app") + std::to_string(i) + "\"";
  tooMany += "]";
  // When both protocol and language are bad, the protocol's error is the one expected.
  struct Case {
    std::string body;
    std::string error;  // "" : any text
  } refused[] = {
      {R"({"theme":"sombre"})", "apparence inconnue : \"sombre\""},
      {R"({"theme":"<b>"})", "apparence inconnue : \"<b>\""},
      {R"({"language":"de"})", "langue inconnue : \"de\""},
      {R"({"protocol":"udp","language":"de"})", "protocole inconnu : \"udp\""},
      {R"({"excludedApps":)" + tooMany + "}", "trop d'apps exclues"},
      {R"({"killSwitch":"yes"})", ""},
      {"{", ""},
      {"", ""},
  };
  for (const auto& c : refused) {
    // The body with 101 apps is long, so the trace keeps only its first 60 characters.
    SCOPED_TRACE(c.body.substr(0, 60));
    auto r = core.call("PUT", "/settings", c.body);
    EXPECT_EQ(r.status, 400);
    // An error that quotes the input must carry these characters escaped in the raw JSON. The
    // parsed text further down must still equal the original, as with "<b>".
    EXPECT_EQ(r.body.find_first_of("<>&"), std::string::npos) << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.body, errorBody(c.error));
      EXPECT_EQ(textAt(parsed(r), {"error"}), c.error);
    } else {
      // The wording for bodies that fail to parse isn't fixed here; it only has to say something
      // other than the bare code "invalid_body".
      std::string err = textAt(parsed(r), {"error"});
      EXPECT_FALSE(err.empty());
      EXPECT_NE(err, "invalid_body");
    }
    // Read again after each refusal, as all cases share one core: a patch applied in part would
    // show here.
    EXPECT_EQ(core.call("GET", "/settings").body, kDefaults);
  }

  // "Theme" with a capital still sets "theme", and the unknown key is ignored rather than refused.
  auto ok = core.call("PUT", "/settings", R"({"Theme":"dark","killSwitch":false,"recents":["FR"],"unknown":1})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto s = parsed(ok);
  EXPECT_EQ(textAt(s, {"theme"}), "dark");
  EXPECT_EQ(textAt(s, {"killSwitch"}), "false");
  EXPECT_EQ(textAt(s, {"recents"}), "[]");  // not set through a patch
  EXPECT_EQ(core.call("GET", "/settings").body, ok.body);
  // The new value must reach the state view too, not only the settings route.
  EXPECT_EQ(textAt(parsed(core.call("GET", "/state")), {"killSwitch", "enabled"}), "false");
  auto file = readFile(core.dataDir() + "/settings.json");
  ASSERT_TRUE(file);
  // The stored file has a space after the colon, unlike the compact API answer, so this search
  // depends on the file's own layout.
  EXPECT_NE(file->find("\"theme\": \"dark\""), std::string::npos) << *file;
}

}  // namespace
}  // namespace tormel::e2e
