/*
 * Runs page calls through the real commands and the built-in access table, then checks who answers
 * and with what text. A second test covers the reply object: copies share one answer, and dropping
 * it unanswered counts as a refusal.
 */
#include "framework/access.h"

#include <gtest/gtest.h>

#include "base/temp_dir.h"
#include "commands.h"

namespace tormel::desktop::fw {
namespace {

// Needs no lock, since the calls made here are answered on the test's own thread.
struct Recorded : ReplySink {
  int count = 0;
  bool ok = false;
  std::string payload;
  void deliver(bool o, std::string p) override {
    ++count;
    ok = o;
    payload = std::move(p);
  }
};

TEST(Access, EveryCallGoesThroughCommandsThenTheAccessTable) {
  AppContext ctx = build_app_context();
  TempDir home;
  // Only HOME is set, to an empty folder, so "core_info" finds no user token there.
  CommandEnv env{.env = [&](std::string_view k) -> std::optional<std::string> {
    if (k == "HOME") return home.path();
    return std::nullopt;
  }};
  auto commands = [&](Invoke& c) { return dispatch_command(c, env); };
  struct Case {
    std::string cmd;
    bool framework;     // passed on to the framework
    bool answered;      // answered on the way
    std::string error;  // the refusal, when answered with one
  };
  const Case cases[] = {
      {"window|hide", true, false, ""},
      {"tray|set_menu", true, false, ""},
      {"window|close", false, true, "\"window|close\" n'est pas permis à la fenêtre \"main\""},
      {"dialog|message", false, true, "\"dialog|message\" n'est pas permis à la fenêtre \"main\""},
      {"nope", false, true, "commande \"nope\" introuvable"},
      {"Core_info", false, true, "commande \"Core_info\" introuvable"},
      // The program's commands need no entry in the table.
      {"core_info", false, true, "core_not_running"},
      {"service_status", false, true, ""},
  };
  for (const auto& c : cases) {
    auto sink = std::make_shared<Recorded>();
    Invoke call{.cmd = c.cmd, .window = "main", .reply = Reply(sink)};
    EXPECT_EQ(admitCall(call, commands, ctx.capabilityOf("main")), c.framework) << c.cmd;
    // Read without waiting, because these commands answer before dispatch returns. For a framework
    // call the count is 0 only while the call still holds its reply.
    EXPECT_EQ(sink->count, c.answered ? 1 : 0) << c.cmd;
    if (!c.error.empty()) {
      EXPECT_FALSE(sink->ok) << c.cmd;
      EXPECT_EQ(sink->payload, c.error) << c.cmd;
    }
  }
  // A window without a table may call nothing of the framework.
  auto sink = std::make_shared<Recorded>();
  // The same name was accepted for "main", so the refusal comes from the window's missing table.
  Invoke call{.cmd = "window|hide", .window = "other", .reply = Reply(sink)};
  EXPECT_FALSE(admitCall(call, commands, ctx.capabilityOf("other")));
  EXPECT_EQ(sink->payload, "\"window|hide\" n'est pas permis à la fenêtre \"other\"");
}

TEST(Access, ReplyIsGivenOnceAndADroppedCallIsRefused) {
  auto sink = std::make_shared<Recorded>();
  {
    Reply r(sink);
    Reply copy = r;
    r.resolve("1");
    copy.reject("late");
    EXPECT_TRUE(copy.answered());
  }
  // Both copies are gone by now, so neither the late rejection nor their destruction added an
  // answer.
  EXPECT_EQ(sink->count, 1);
  EXPECT_TRUE(sink->ok);
  EXPECT_EQ(sink->payload, "1");

  auto dropped = std::make_shared<Recorded>();
  { Reply r(dropped); }
  // The page gets an error instead of waiting forever for a reply that nobody holds.
  EXPECT_EQ(dropped->count, 1);
  EXPECT_FALSE(dropped->ok);
}

}  // namespace
}  // namespace tormel::desktop::fw
