// The relay routes of the real core, simulated: settings, pauses and the "relay" event.
#include <gtest/gtest.h>

#include <chrono>

#include "api_helpers.h"

namespace tormel::e2e {
namespace {

using namespace std::chrono_literals;

// Wall-clock milliseconds since the epoch, because the test compares them with "pausedUntil",
// which comes from another process. A steady clock would have no origin in common with it.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Gives -1 when the value isn't an object or the key is absent or not a number, so a missing
// "pausedUntil" fails both the range checks and the comparison with 0. The integer is read from
// the number's literal text, with no detour through a double.
int64_t numberAt(const json::Value& v, const char* key) {
  const json::Value* n = v.isObject() ? v.find(key) : nullptr;
  return n && n->isNumber() ? std::stoll(n->literal()) : -1;
}

// The next "relay" event whose "serving" is as wanted.
std::optional<json::Value> relayEvent(EventStream& s, bool serving) {
  // Events that don't parse or carry the other "serving" value are dropped, so leftovers of an
  // earlier change can't be taken for the wanted one. The 15 seconds apply to each wait, not to
  // the whole search.
  for (;;) {
    auto r = s.nextNamed("relay", 15s);
    if (!r) return std::nullopt;
    auto v = json::parse(r->data);
    if (v && textAt(*v, {"serving"}) == (serving ? "true" : "false")) return *v;
  }
}

TEST(ApiRelay, SettingsPausesAndEvents) {
  MockCore core;
  ASSERT_FALSE(core.token.empty()) << core.proc->log();
  ASSERT_EQ(signIn(core, "ana@example.org").status, 200);

  auto view = core.call("GET", "/relay");
  ASSERT_EQ(view.status, 200) << view.body;
  const json::Value first = parsed(view);
  std::vector<std::string> keys;
  // Keys are gathered in member order, so the comparison fixes the order of the fields as well as
  // their names: one added, dropped or moved fails it.
  for (const auto& [k, v] : first.members()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "serving", "capGb", "todayGb", "peers", "signedToday",
                                            "credits", "creditsToday", "networkKind", "networkName", "pausedUntil",
                                            "reason"}));
  EXPECT_EQ(textAt(first, {"networkKind"}), "wifi");
  EXPECT_EQ(textAt(first, {"networkName"}), "Wi-Fi Maison");

  // The first body is well typed but lacks the "consent" that the accepted request further down
  // carries. The others put a string or a fraction where another type is expected.
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    std::string error;
  } refused[] = {
      {"PUT", "/relay", R"({"enabled":true,"capGb":10})", "consent_required"},
      {"PUT", "/relay", R"({"enabled":"yes"})", "invalid_json"},
      {"PUT", "/relay", R"({"capGb":"5"})", "invalid_json"},
      {"POST", "/relay/pause", R"({"minutes":"30"})", "invalid_json"},
      {"POST", "/relay/pause", R"({"minutes":1.5})", "invalid_json"},
  };
  for (const auto& c : refused) {
    auto r = core.call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, errorBody(c.error)) << c.body;
  }
  // The refused attempt to enable must have left the relay off.
  EXPECT_EQ(textAt(parsed(core.call("GET", "/relay")), {"enabled"}), "false");

  // The stream is opened before the relay is switched on, so the event caused by the change can't
  // slip by unseen.
  EventStream events(core.port, core.token);
  ASSERT_EQ(events.status(), 200);
  auto on = core.call("PUT", "/relay", R"({"enabled":true,"capGb":0,"consent":true})");
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(textAt(parsed(on), {"enabled"}), "true");
  // A cap of 0 is neither refused nor kept: the answer shows 5.
  EXPECT_EQ(textAt(parsed(on), {"capGb"}), "5");
  auto serving = relayEvent(events, true);
  ASSERT_TRUE(serving) << core.proc->log();
  EXPECT_EQ(textAt(*serving, {"reason"}), "");

  // The clock is read on both sides of the call, since the core takes its own time somewhere
  // between. 30 minutes are 1,800,000 ms: with readings of 1,000 and 1,040, the end must lie from
  // 1,801,000 to 1,801,040.
  int64_t before = nowMs();
  auto paused = core.call("POST", "/relay/pause", R"({"minutes":30})");
  int64_t after = nowMs();
  ASSERT_EQ(paused.status, 200) << paused.body;
  int64_t until = numberAt(parsed(paused), "pausedUntil");
  EXPECT_GE(until, before + 1'800'000);
  EXPECT_LE(until, after + 1'800'000);
  auto stopped = relayEvent(events, false);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(textAt(*stopped, {"reason"}), "paused");

  // A count of minutes far too large is held at the longest pause instead of wrapping around.
  auto huge = core.call("POST", "/relay/pause", R"({"minutes":9223372036854775807})");
  ASSERT_EQ(huge.status, 200) << huge.body;
  // In 64 bits, 9223372036854775807 × 60,000 would wrap to -60,000, an end one minute in the past.
  // The end must instead lie beyond that of the 30-minute pause.
  EXPECT_GT(numberAt(parsed(huge), "pausedUntil"), after + 1'800'000);

  // Zero minutes ends the pause at once: "pausedUntil" returns to 0 and the relay serves again
  // without a second request to enable it.
  auto resumed = core.call("POST", "/relay/pause", R"({"minutes":0})");
  ASSERT_EQ(resumed.status, 200) << resumed.body;
  EXPECT_EQ(numberAt(parsed(resumed), "pausedUntil"), 0);
  ASSERT_TRUE(relayEvent(events, true));
}

}  // namespace
}  // namespace tormel::e2e
