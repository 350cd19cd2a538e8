/*
 * Checks the installer from its text helpers up to whole install and uninstall tasks, without
 * starting osascript. FakeRunner stands in for the process runner: it records each command and
 * answers from a handler. The fixture supplies a temporary folder, a fixed process id and a map of
 * environment variables through InstallerEnv, so the staging path is known beforehand. Since the
 * tasks delete that folder before returning, tests look inside it from the handler, while the
 * script would be running.
 */
#include "installer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "base/fake_runner.h"
#include "base/files.h"
#include "base/temp_dir.h"

namespace tormel::desktop {
namespace {

TEST(Installer, TextEscapes) {
  EXPECT_EQ(xml_escape(R"(a&b<c>d"e'f)"), R"(a&amp;b&lt;c&gt;d"e'f)");
  // Text that looks escaped already is escaped again, so a reader of the XML gets back exactly the
  // four characters "&lt;".
  EXPECT_EQ(xml_escape("&lt;"), "&amp;lt;");
  EXPECT_EQ(shell_quote(""), "''");
  EXPECT_EQ(shell_quote("plain"), "'plain'");
  // Double quotes and the dollar sign stay as they are, because the shell expands nothing inside
  // single quotes.
  EXPECT_EQ(shell_quote("it's a \"path\" $HOME"), R"('it'\''s a "path" $HOME')");
  EXPECT_EQ(applescript_escape(R"(a\b"c)"), R"(a\\b\"c)");
  // The two layers as the installer stacks them: shell quoting adds one backslash, AppleScript
  // escaping doubles it, and reading the AppleScript literal gives the single one back to the
  // shell.
  EXPECT_EQ(applescript_escape(shell_quote("it's")), R"('it'\\''s')");
}

TEST(Installer, JobFile) {
  // The address holds all three characters that xml_escape changes. The whole file is compared, so
  // a change in spacing, key order or a constant shows up here too.
  EXPECT_EQ(job_text("https://api.example.test/?a=1&b=<2>"),
            R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
<key>Label</key>
  <string>com.tormelvpn.core</string>
<key>ProgramArguments</key>
  <array>
    <string>/Library/PrivilegedHelperTools/com.tormelvpn.core</string>
  </array>
<key>RunAtLoad</key>
  <true/>
<key>KeepAlive</key>
  <true/>
<key>ExitTimeOut</key>
  <integer>20</integer>
<key>ThrottleInterval</key>
  <integer>5</integer>
<key>EnvironmentVariables</key>
  <dict>
    <key>TORMEL_API</key>
    <string>https://api.example.test/?a=1&amp;b=&lt;2&gt;</string>
    <key>TORMEL_HOME</key>
    <string>/Library/Application Support/Tormel</string>
    <key>PATH</key>
    <string>/usr/sbin:/usr/bin:/sbin:/bin</string>
  </dict>
<key>StandardOutPath</key>
  <string>/var/log/com.tormelvpn.core.log</string>
<key>StandardErrorPath</key>
  <string>/var/log/com.tormelvpn.core.log</string>
</dict>
</plist>
)");
}

TEST(Installer, Scripts) {
  // The core's path has an accent, an apostrophe and a space, and the job's path a space, so the
  // exact text proves that both arguments are quoted. It also pins the order of the steps and the
  // parentheses around those allowed to fail.
  EXPECT_EQ(install_script("/Applications/Léa's Tormel.app/Contents/MacOS/tormel-core", "/tmp/x y/com.tormelvpn.core.plist"),
            "/bin/mkdir -p '/Library/PrivilegedHelperTools' '/Library/Application Support/Tormel'"
            " && (/bin/launchctl bootout system/com.tormelvpn.core >/dev/null 2>&1 || true)"
            " && /bin/cp '/Applications/Léa'\\''s Tormel.app/Contents/MacOS/tormel-core'"
            " '/Library/PrivilegedHelperTools/com.tormelvpn.core.new'"
            " && (/usr/bin/xattr -c '/Library/PrivilegedHelperTools/com.tormelvpn.core.new' >/dev/null 2>&1 || true)"
            " && (/usr/bin/codesign --force -s - '/Library/PrivilegedHelperTools/com.tormelvpn.core.new' >/dev/null 2>&1 || true)"
            " && /usr/sbin/chown root:wheel '/Library/PrivilegedHelperTools/com.tormelvpn.core.new'"
            " && /bin/chmod 755 '/Library/PrivilegedHelperTools/com.tormelvpn.core.new'"
            " && /bin/mv -f '/Library/PrivilegedHelperTools/com.tormelvpn.core.new' '/Library/PrivilegedHelperTools/com.tormelvpn.core'"
            " && /bin/cp '/tmp/x y/com.tormelvpn.core.plist' '/Library/LaunchDaemons/com.tormelvpn.core.plist'"
            " && /usr/sbin/chown root:wheel '/Library/LaunchDaemons/com.tormelvpn.core.plist'"
            " && /bin/chmod 644 '/Library/LaunchDaemons/com.tormelvpn.core.plist'"
            " && /bin/launchctl bootstrap system '/Library/LaunchDaemons/com.tormelvpn.core.plist'");
  EXPECT_EQ(uninstall_script(),
            "(/bin/launchctl bootout system/com.tormelvpn.core >/dev/null 2>&1 || true) && /bin/rm -f "
            "'/Library/LaunchDaemons/com.tormelvpn.core.plist' '/Library/PrivilegedHelperTools/com.tormelvpn.core'");
  // A path that is not UTF-8 is quoted as text with replacement characters.
  EXPECT_NE(install_script("/x/\xff/tormel-core", "/s").find("/bin/cp '/x/\uFFFD/tormel-core'"), std::string::npos);
}

TEST(Installer, AdminScriptThroughOsascriptAndItsErrors) {
  struct Case {
    const char* name;
    RunResult result;
    TaskResult want;
  };
  // The cases take the branches of run_admin_script apart. "code alone" has no word to find and
  // matches only by -128, while "word in other case" has no code and matches only after lowering.
  // The standard output case puts both marks where they must not count. "not started" leaves
  // standard error empty, so neither search matches and the result is service_failed.
  const Case cases[] = {
      {"success", {}, {}},
      {"prompt cancelled", {.stdErr = "0:34: execution error: User canceled. (-128)\n", .err = Error("exit status 1")},
       std::unexpected("service_cancelled")},
      {"code alone", {.stdErr = "error -128", .err = Error("exit status 1")}, std::unexpected("service_cancelled")},
      {"word in other case", {.stdErr = "The operation was CANCELLED by the user", .err = Error("exit status 1")},
       std::unexpected("service_cancelled")},
      {"script failed", {.stdErr = "0:50: execution error: cp: no such file (1)\n", .err = Error("exit status 1")},
       std::unexpected("service_failed")},
      {"the script's own output is ignored",
       {.stdOut = "cancelled -128\n", .stdErr = "0:50: execution error: cp: no such file (1)\n",
        .err = Error("exit status 1")},
       std::unexpected("service_failed")},
      {"not started", {.err = Error("exec: \"/usr/bin/osascript\": no such file or directory")},
       std::unexpected("service_failed")},
  };
  for (const auto& c : cases) {
    FakeRunner runner([&](const Command&) { return c.result; });
    // The script mixes single quotes, double quotes and a backslash: the single quotes must pass
    // unchanged, while "x\y" arrives with its quotes escaped and its backslash doubled.
    EXPECT_EQ(run_admin_script(runner, R"(/bin/rm -f '/a b' && echo "x\y")"), c.want) << c.name;
    auto calls = runner.calls();
    // A fatal check, since calls[0] below needs an entry; it also shows that the script is not
    // retried after a failure.
    ASSERT_EQ(calls.size(), 1u);
    const Command& cmd = calls[0];
    EXPECT_EQ(cmd.name, "/usr/bin/osascript");
    EXPECT_EQ(cmd.args, (std::vector<std::string>{
                            "-e", R"(do shell script "/bin/rm -f '/a b' && echo \"x\\y\"" with administrator privileges)"}));
  }
}

// Members are initialized in the order they are declared, so tmp must come before staging, and
// staging before stagedJob. The name "tormel-install-4242" has to match what install_service_task
// builds from tempDir and pid; change one and the other must follow.
struct InstallFixture : ::testing::Test {
  TempDir tmp;
  FakeRunner runner;
  std::map<std::string, std::string> vars;
  std::string staging = tmp.file("tormel-install-4242");
  std::string stagedJob = staging + "/com.tormelvpn.core.plist";
  std::string core = "/Applications/Tormel VPN.app/Contents/MacOS/tormel-core";

  InstallerEnv env(std::optional<std::string> carried) {
    return InstallerEnv{.runner = &runner,
                        .carriedCore = [carried] { return carried; },
                        .env = [this](std::string_view k) -> std::optional<std::string> {
                          auto it = vars.find(std::string(k));
                          if (it == vars.end()) return std::nullopt;
                          return it->second;
                        },
                        .tempDir = tmp.path(),
                        .pid = 4242};
  }
};

TEST_F(InstallFixture, StagesTheJobRunsOneScriptAndCleansUp) {
  vars["TORMEL_API"] = "https://a.test/?x=1&y=<2>";
  std::string staged;
  mode_t stagingMode = 0;
  // The handler runs in the middle of the install, the one moment when the job file and the
  // folder's mode can be read.
  runner.setHandler([&](const Command&) {
    staged = readFile(stagedJob).value_or("");
    stagingMode = fileMode(staging);
    return RunResult{};
  });
  EXPECT_TRUE(install_service_task(env(core)));
  // The staged file holds the address in escaped form, so it is compared with job_text of the raw
  // address.
  EXPECT_EQ(staged, job_text("https://a.test/?x=1&y=<2>"));
  EXPECT_EQ(stagingMode, 0700u);
  ASSERT_EQ(runner.calls().size(), 1u);
  EXPECT_EQ(runner.calls()[0].args[1],
            "do shell script \"" + applescript_escape(install_script(core, stagedJob)) + "\" with administrator privileges");
  EXPECT_FALSE(std::filesystem::exists(staging));
}

TEST_F(InstallFixture, StagedJobFileFollowsTheFileCreationMask) {
  // Each expected mode is 0666 with the mask's bits cleared: 027 takes write from the group and
  // everything from others, which leaves 0640.
  const std::pair<mode_t, mode_t> cases[] = {{022, 0644}, {077, 0600}, {0, 0666}, {027, 0640}};
  for (auto [mask, want] : cases) {
    mode_t jobMode = 0;
    runner.setHandler([&](const Command&) {
      jobMode = fileMode(stagedJob);
      return RunResult{};
    });
    // The mask belongs to the whole process, so it is put back right after the install and before
    // the checks, and does not carry over to the next case or test.
    mode_t old = ::umask(mask);
    auto result = install_service_task(env(core));
    ::umask(old);
    EXPECT_TRUE(result);
    EXPECT_EQ(jobMode, want) << std::oct << mask;
  }
}

TEST_F(InstallFixture, ServiceAddressDefaultsToTheCoresOwn) {
  // Covers a variable set to nothing and one not set at all; both must give the built-in address.
  for (const char* api : std::initializer_list<const char*>{"", nullptr}) {
    vars.clear();
    if (api) vars["TORMEL_API"] = api;
    std::string staged;
    runner.setHandler([&](const Command&) {
      staged = readFile(stagedJob).value_or("");
      return RunResult{};
    });
    EXPECT_TRUE(install_service_task(env(core)));
    EXPECT_EQ(staged, job_text(config::kServiceURL));
  }
}

TEST_F(InstallFixture, Failures) {
  // Nothing carried: no prompt at all.
  EXPECT_EQ(install_service_task(env(std::nullopt)), std::unexpected("service_unavailable"));
  EXPECT_TRUE(runner.calls().empty());

  // A stale staging folder from an earlier run is replaced.
  ASSERT_TRUE(mkdirAll(staging + "/old", 0755));
  runner.setHandler([](const Command&) { return RunResult{.stdErr = "User canceled. (-128)", .err = Error("exit status 1")}; });
  EXPECT_EQ(install_service_task(env(core)), std::unexpected("service_cancelled"));
  EXPECT_FALSE(std::filesystem::exists(staging));

  // The staging folder cannot be made: no prompt.
  runner.clear();
  ASSERT_TRUE(writeFile(tmp.file("blocker"), "x"));
  InstallerEnv blocked = env(core);
  // A regular file serves as the temporary folder, so no directory can be created beneath it and
  // the task stops before the runner is called.
  blocked.tempDir = tmp.file("blocker");
  EXPECT_EQ(install_service_task(blocked), std::unexpected("service_failed"));
  EXPECT_TRUE(runner.calls().empty());

  runner.setHandler([](const Command&) { return RunResult{.stdErr = "rm: denied", .err = Error("exit status 1")}; });
  EXPECT_EQ(uninstall_service_task(env(core)), std::unexpected("service_failed"));
  // back() picks the latest call, which is the uninstall.
  EXPECT_EQ(runner.calls().back().args[1],
            "do shell script \"" + applescript_escape(uninstall_script()) + "\" with administrator privileges");
}

}  // namespace
}  // namespace tormel::desktop
