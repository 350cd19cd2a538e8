/*
 * Checks the commands from the matching of a name to the JSON text or error that the page gets
 * back. Variables, folders, the home lookup, the command runner and the exit are replaced through
 * CommandEnv or a fake, and token and service files are laid out in a temporary folder made by the
 * test that needs them. The dispatch test gives the commands a real task pool, so an answer may
 * come from another thread and is waited for before it is read.
 */
#include "commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>

#include "base/fake_runner.h"
#include "base/files.h"
#include "base/temp_dir.h"

namespace tormel::desktop {
namespace {

using namespace std::chrono_literals;

// Records the one answer of a call.
struct Answer : fw::ReplySink {
  // Guards the three fields below, since a pool thread may deliver while the test thread waits.
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
  bool ok = false;
  std::string payload;
  // Counts instead of stopping at the first answer, so that a second one shows up as a count of 2.
  void deliver(bool o, std::string p) override {
    std::lock_guard lk(mu);
    ++count;
    ok = o;
    payload = std::move(p);
    cv.notify_all();
  }
  bool wait() {
    std::unique_lock lk(mu);
    // The predicate covers an answer that came before the wait began: it then returns at once.
    // After ten seconds without one the result is false, so a lost answer fails the test instead
    // of hanging it.
    return cv.wait_for(lk, 10s, [&] { return count > 0; });
  }
};

// Records the exit codes, so that "quit_app" can run without ending the test program.
struct FakeApp : fw::AppHandle {
  std::vector<int> exits;
  void exit(int code) override { exits.push_back(code); }
};

// The map is copied into the returned function, which therefore outlives the argument. A name that
// is not in the map gives nullopt, while one mapped to "" gives an empty string; the cases on
// empty variables depend on that difference.
config::Getenv envOf(std::map<std::string, std::string> vars) {
  return [vars](std::string_view k) -> std::optional<std::string> {
    auto it = vars.find(std::string(k));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

void put(const std::string& path, std::string_view text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // A failed ASSERT leaves only this function, which is why it returns void; the calling test
  // carries on with the failure recorded.
  ASSERT_TRUE(writeFile(path, text));
}

TEST(Commands, MatchingByLengthThenBytes) {
  const std::pair<std::string_view, std::optional<CommandId>> cases[] = {
      {"quit_app", CommandId::QuitApp},
      {"core_info", CommandId::CoreInfo},
      {"service_status", CommandId::ServiceStatus},
      {"install_service", CommandId::InstallService},
      {"uninstall_service", CommandId::UninstallService},
      {"Core_info", std::nullopt},           // letter case
      {"CORE_INFO", std::nullopt},
      {"core_infos", std::nullopt},          // one character more
      {"core_inf", std::nullopt},            // one less (and the length of "quit_app")
      {"quit_apq", std::nullopt},            // known length, other bytes
      {"service_statu", std::nullopt},
      {"uninstall_servicee", std::nullopt},
      {"", std::nullopt},
      {"tray|set_menu", std::nullopt},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(match_command(name), want) << name;
  // The explicit length makes a view of ten characters, "core_info" and a zero byte. A comparison
  // that stopped at the zero would wrongly accept it.
  EXPECT_EQ(match_command(std::string_view("core_info\0x", 10)), std::nullopt);
}

// Covers where the token is looked for: TORMEL_HOME first, then the support folder, then the
// user's configuration folder. The first two stand for fixed places, while the third depends on
// HOME, XDG_CONFIG_HOME, TORMEL_MOCK and the user database.
TEST(Commands, CoreInfoEnvironmentRules) {
  TempDir dir;
  std::string home = dir.file("home"), support = dir.file("support"), own = dir.file("own"), empty = dir.file("empty");
  // Each place gets a different token, so the value returned tells which file was read.
  put(support + "/api-token", "support-token");
  put(home + "/.config/Tormel/api-token", "  user-token\n");
  put(home + "/.config/Tormel-mock/api-token", "mock-token\n");
  put(dir.file("xdg") + "/Tormel/api-token", "xdg-token");
  put(own + "/api-token", "\t own-token \r\n");
  put(empty + "/api-token", " \n\t ");
  // The bytes FF and FE cannot occur in UTF-8, so this file is readable but holds no usable token.
  put(dir.file("bad") + "/api-token", "\xff\xfe");
  // This folder exists without a token, which tests the missing file apart from a missing folder.
  std::filesystem::create_directories(dir.file("none"));

  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool installed;  // the installed daemon's token exists
    std::string want;  // the token, or the error
    // Expected when TORMEL_LISTEN is unset or empty; a case names another base only when it sets
    // that variable.
    std::string base = "http://127.0.0.1:47321";
    std::optional<std::string> userHome = std::nullopt;  // the user database's home folder
  };
  // A TORMEL_HOME without a token ends the search: with the daemon installed as well, the answer
  // is still "core_not_running", not "support-token". In the same way a HOME that is set but holds
  // no token does not fall back to the user database.
  const Case cases[] = {
      {"user folder, trimmed", {{"HOME", home}}, false, "user-token"},
      {"simulated user folder", {{"HOME", home}, {"TORMEL_MOCK", "1"}}, false, "mock-token"},
      {"only \"1\" means simulated", {{"HOME", home}, {"TORMEL_MOCK", "true"}}, false, "user-token"},
      {"the core's folder rule", {{"HOME", home}, {"XDG_CONFIG_HOME", dir.file("xdg")}}, false, "xdg-token"},
      {"installed daemon wins", {{"HOME", home}}, true, "support-token"},
      {"installed daemon wins over simulated", {{"HOME", home}, {"TORMEL_MOCK", "1"}}, true, "support-token"},
      {"TORMEL_HOME first", {{"HOME", home}, {"TORMEL_HOME", own}}, true, "own-token"},
      {"empty TORMEL_HOME is unset", {{"HOME", home}, {"TORMEL_HOME", ""}}, false, "user-token"},
      {"TORMEL_HOME without token", {{"HOME", home}, {"TORMEL_HOME", dir.file("none")}}, true, "core_not_running"},
      {"blank token", {{"TORMEL_HOME", empty}}, false, "core_not_running"},
      {"token not UTF-8", {{"TORMEL_HOME", dir.file("bad")}}, false, "core_not_running"},
      {"no core yet", {{"HOME", dir.file("none")}}, false, "core_not_running"},
      {"no user folder", {}, false, "unknown path"},
      {"HOME unset: the user database's home", {}, false, "user-token", "http://127.0.0.1:47321", home},
      {"HOME empty: the user database's home", {{"HOME", ""}, {"TORMEL_MOCK", "1"}}, false, "mock-token",
       "http://127.0.0.1:47321", home},
      {"HOME before the user database", {{"HOME", dir.file("none")}}, false, "core_not_running",
       "http://127.0.0.1:47321", home},
      {"listen address as given", {{"TORMEL_HOME", own}, {"TORMEL_LISTEN", "localhost:9"}}, false, "own-token",
       "http://localhost:9"},
      {"empty listen address", {{"TORMEL_HOME", own}, {"TORMEL_LISTEN", ""}}, false, "own-token"},
  };
  for (const auto& c : cases) {
    // The home lookup refers to the loop's case, which is valid because the environment is used
    // only within this round. For a daemon that is not installed, supportDir names a folder that
    // was never created, which keeps the machine's own support folder out of the result.
    CommandEnv e{.env = envOf(c.env),
                 .userHome = [&] { return c.userHome; },
                 .supportDir = c.installed ? support : dir.file("nothing-installed")};
    auto info = core_info(e);
    // Both branches compare with the same field, so a token where an error was expected fails, and
    // so does the reverse.
    if (info) {
      EXPECT_EQ(info->token, c.want) << c.name;
      EXPECT_EQ(info->base, c.base) << c.name;
    } else {
      EXPECT_EQ(info.error(), c.want) << c.name;
    }
  }
}

// Installed requires the job file and the executable together, so each is first tried without the
// other.
TEST(Commands, ServiceStatusAndCarriedCore) {
  TempDir dir;
  CommandEnv e{.plistPath = dir.file("job.plist"), .helperPath = dir.file("helper"),
               .bundledCore = [] { return std::nullopt; }};
  EXPECT_FALSE(service_status(e).installed);
  put(e.plistPath, "x");
  EXPECT_FALSE(service_status(e).installed);  // job file alone
  std::filesystem::remove(e.plistPath);
  put(e.helperPath, "x");
  EXPECT_FALSE(service_status(e).installed);  // executable alone
  put(e.plistPath, "x");
  auto s = service_status(e);
  EXPECT_TRUE(s.installed);
  EXPECT_FALSE(s.bundled);
  EXPECT_EQ(s.appVersion, "1.0.0");

  // Only a program inside an application bundle carries a core.
  std::string macos = dir.file("Tormel VPN.app/Contents/MacOS");
  // The core is still absent here, so being in a bundle is not enough; the next step adds it and
  // expects its path.
  put(macos + "/tormel-desktop", "");
  EXPECT_EQ(bundled_core_path_for(macos + "/tormel-desktop"), std::nullopt);
  put(macos + "/tormel-core", "");
  EXPECT_EQ(bundled_core_path_for(macos + "/tormel-desktop"), macos + "/tormel-core");
  // Here the core does lie beside the program's path, but outside Contents/MacOS, and is not
  // reported.
  put(dir.file("build/tormel-core"), "");
  EXPECT_EQ(bundled_core_path_for(dir.file("build/tormel-desktop")), std::nullopt);
  EXPECT_EQ(bundled_core_path(), std::nullopt);  // this test program is not in a bundle
}

TEST(Commands, DispatchAnswersEachCallOnce) {
  TempDir dir;
  put(dir.file("api-token"), "abc\n");
  TaskGroup tasks;
  FakeRunner runner;
  // With no carried core, installing has to give up before it reaches the runner, whose recorded
  // calls prove it.
  InstallerEnv inst{.runner = &runner, .carriedCore = [] { return std::nullopt; }, .tempDir = dir.path(), .pid = 1};
  CommandEnv e{.env = envOf({{"TORMEL_HOME", dir.path()}}),
               .bundledCore = [] { return std::nullopt; },
               .install = [&] { return install_service_task(inst); },
               .uninstall = [&] { return uninstall_service_task(inst); },
               .tasks = &tasks};
  FakeApp app;
  // Makes a fresh sink for each call, so counts do not mix, and returns only after the answer has
  // arrived or the wait has run out.
  auto run = [&](std::string cmd) {
    auto answer = std::make_shared<Answer>();
    fw::Invoke call{.cmd = std::move(cmd), .reply = fw::Reply(answer), .app = &app};
    bool handled = dispatch_command(call, e);
    EXPECT_TRUE(handled);
    EXPECT_TRUE(answer->wait());
    return answer;
  };

  auto a = run("core_info");
  EXPECT_TRUE(a->ok);
  // The file holds "abc" and a line break; the break is trimmed before the token goes into the
  // JSON.
  EXPECT_EQ(a->payload, R"({"base":"http://127.0.0.1:47321","token":"abc"})");
  a = run("service_status");
  EXPECT_EQ(a->payload, R"({"bundled":false,"installed":false,"appVersion":"1.0.0"})");
  // Outside an application bundle there is nothing to install, and no prompt.
  a = run("install_service");
  EXPECT_FALSE(a->ok);
  EXPECT_EQ(a->payload, "service_unavailable");
  EXPECT_TRUE(runner.calls().empty());
  a = run("uninstall_service");
  EXPECT_TRUE(a->ok);
  EXPECT_EQ(a->payload, "null");
  // Uninstalling, unlike the refused install, hands exactly one command to the runner.
  ASSERT_EQ(runner.calls().size(), 1u);
  a = run("quit_app");
  EXPECT_EQ(a->payload, "null");
  EXPECT_EQ(app.exits, std::vector<int>{0});

  // A body that does not complete answers "service_failed".
  e.install = []() -> TaskResult { throw std::runtime_error("boom"); };
  // The helper refers to the environment rather than copying it, so this call already uses the
  // throwing body. The exception must end as a rejection, not leave the pool's thread.
  a = run("install_service");
  EXPECT_EQ(a->payload, "service_failed");
  // Lets the pool finish before the count is read, so that a late second answer would be noticed.
  tasks.wait();
  EXPECT_EQ(a->count, 1);

  auto other = std::make_shared<Answer>();
  fw::Invoke call{.cmd = "core_infos", .reply = fw::Reply(other)};
  EXPECT_FALSE(dispatch_command(call, e));
  // Read while the call still holds its reply: the name was declined, so answering is left to the
  // caller.
  EXPECT_EQ(other->count, 0);
}

}  // namespace
}  // namespace tormel::desktop
