// GET /events of the real core, simulated.
#include <gtest/gtest.h>

#include "api_helpers.h"

namespace tormel::e2e {
namespace {

using namespace std::chrono_literals;

// Opens event streams on a freshly started simulated core and checks what a client receives. Each
// test starts its own core, so a stream begins from the signed-out state and no other test's
// changes appear in it. A new stream first gets the current state, then one record for each
// accepted change made through the ordinary API calls. The data of that first record is the same
// JSON that GET /state answers, without the final newline.
TEST(ApiEvents, StreamOpensWithTheCurrentState) {
  MockCore core;
  ASSERT_FALSE(core.token.empty()) << core.proc->log();
  EventStream s(core.port, core.token, {{"Origin", "tormel://localhost"}});
  ASSERT_EQ(s.status(), 200);
  EXPECT_EQ(s.head().header("Content-Type"), "text/event-stream");
  EXPECT_EQ(s.head().header("Cache-Control"), "no-cache");
  EXPECT_EQ(s.head().header("Access-Control-Allow-Origin"), "tormel://localhost");
  auto first = s.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->event, "state");
  auto state = json::parse(first->data);
  ASSERT_TRUE(state) << first->data;
  EXPECT_EQ(textAt(*state, {"status"}), "signedOut");
  EXPECT_EQ(textAt(*state, {"mock"}), "true");
  EXPECT_EQ(json::encode(*state) + "\n", core.call("GET", "/state").body);
}

TEST(ApiEvents, RefusedWithoutToken) {
  MockCore core;
  ASSERT_FALSE(core.token.empty()) << core.proc->log();
  EventStream s(core.port, "");
  EXPECT_EQ(s.status(), 401);
  EXPECT_EQ(s.head().body, errorBody("unauthorized"));
  // The token is right here, so the 403 comes from the Host alone, which lacks the port.
  EventStream wrongHost(core.port, core.token, {{"Host", "localhost"}});
  EXPECT_EQ(wrongHost.status(), 403);
}

// Two streams see the same records in the same order: one "state" per accepted change, none for a
// refused one.
TEST(ApiEvents, OneStatePerAcceptedChange) {
  MockCore core;
  ASSERT_FALSE(core.token.empty()) << core.proc->log();
  EventStream a(core.port, core.token);
  EventStream b(core.port, core.token);
  ASSERT_EQ(a.status(), 200);
  ASSERT_EQ(b.status(), 200);
  // Takes the opening record off both streams before any change, so that the records read below
  // come from the changes alone.
  for (auto* s : {&a, &b}) ASSERT_EQ(s->next()->event, "state");

  ASSERT_EQ(core.call("PUT", "/settings", R"({"killSwitch":false})").status, 200);
  ASSERT_EQ(core.call("PUT", "/settings", R"({"theme":"sombre"})").status, 400);
  ASSERT_EQ(core.call("PUT", "/settings", R"({"killSwitch":true})").status, 200);
  ASSERT_EQ(core.call("PUT", "/settings", "{}").status, 200);  // no change, still published
  ASSERT_EQ(signIn(core, "ana@example.org").status, 200);

  for (auto* s : {&a, &b}) {
    std::vector<std::string> seen;
    // Four accepted calls give four records. Had the refused theme been published too, the list
    // would start "signedOut false", "signedOut false" and the comparison would fail.
    while (seen.size() < 4) {
      auto r = s->next();
      ASSERT_TRUE(r) << "after " << seen.size() << " records";
      if (r->event.empty()) continue;  // a keep-alive
      ASSERT_EQ(r->event, "state");
      auto v = json::parse(r->data);
      ASSERT_TRUE(v);
      // textAt dumps a value that isn't a string, so the boolean becomes "false" or "true".
      seen.push_back(textAt(*v, {"status"}) + " " + textAt(*v, {"killSwitch", "enabled"}));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"signedOut false", "signedOut true", "signedOut true",
                                              "disconnected true"}));
  }
}

}  // namespace
}  // namespace tormel::e2e
