// The macOS platform's commands, over the recording fake runner: what it reads, what it writes, and
// the one administrator prompt after a failed direct run.
#include "sysproxy/darwin.h"

#include <gtest/gtest.h>

#include <map>

#include "base/fake_runner.h"

namespace tormel::sysproxy {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// The apostrophe puts shell quoting to the test and the double quotes put AppleScript escaping to
// the test.
const std::string kHome = "Wi-Fi \"Maison\" d'été";  // quotes, spaces and a non-ASCII letter

// The tool's answers: the service listing and the reading commands from tables ("option service"),
// every other command succeeds unless `fails` says otherwise.
struct FakeTool {
  // Contains what parsing must cope with: the header, a carriage return, a starred service,
  // trailing spaces and blank lines. Two services remain, kHome and USB LAN.
  std::string listing = "An asterisk (*) denotes that a network service is disabled.\n" + kHome +
                        "\r\n*Bluetooth PAN\nUSB LAN  \n\n";
  // The answers vary on purpose. The first USB LAN entry has two Server lines, of which b.corp
  // wins, a port "80x" that reads as 0, and "1" where others say Yes.
  std::map<std::string, std::string> reads = {
      {"-getwebproxy " + kHome, "Enabled: Yes\nServer: proxy.corp\nPort: 3128\nAuthenticated Proxy Enabled: 0\n"},
      {"-getsecurewebproxy " + kHome, "Enabled: No\nServer: \nPort: 0\nAuthenticated Proxy Enabled: 0\n"},
      {"-getsocksfirewallproxy " + kHome, "Enabled: No\nServer: (null)\nPort: 0\n"},
      {"-getautoproxyurl " + kHome, "URL: (null)\nEnabled: No\n"},
      {"-getproxybypassdomains " + kHome, "There aren't any bypass domains set on " + kHome + ".\n"},
      {"-getwebproxy USB LAN", "Enabled: 1\nServer: a\nServer: b.corp\nPort: 80x\n"},
      {"-getsecurewebproxy USB LAN", "Enabled: yes\nServer: s.corp\nPort: 443\n"},
      {"-getsocksfirewallproxy USB LAN", "Enabled: No\nServer: \nPort: 0\n"},
      {"-getautoproxyurl USB LAN", "URL: http://wpad.corp/wpad.dat\nEnabled: Yes\n"},
      {"-getproxybypassdomains USB LAN", "*.local\nintranet.corp\n\n"},
  };
  // Returned together with the listing text, so setting it makes the listing fail while its output
  // is still there.
  Error listingErr;
  std::function<RunResult(const Command&)> fails = [](const Command&) { return RunResult{}; };

  RunResult operator()(const Command& c) const {
    if (c.name != kNetworksetup) return fails(c);
    if (c.args == Args{"-listallnetworkservices"}) return {.stdOut = listing, .err = listingErr};
    if (c.args.size() == 2 && c.args[0].starts_with("-get")) {
      auto it = reads.find(c.args[0] + " " + c.args[1]);
      // A read without a table entry fails like the real tool, so a test can break one reading by
      // erasing its key.
      if (it == reads.end()) return {.stdOut = "** Error: The parameters were not valid.\n", .err = Error("exit status 4")};
      return {.stdOut = it->second};
    }
    return fails(c);
  }
};

// The snapshot expected from FakeTool's default answers, compared as text, so key order counts. An
// empty bypass list is null and the "80x" port is 0. The set and restore tests use it as their
// input.
const char* kSnapshot =
    R"({"services":[)"
    R"({"name":"Wi-Fi \"Maison\" d'été","web":{"enabled":true,"server":"proxy.corp","port":3128},)"
    R"("secure":{"enabled":false,"server":"","port":0},"socks":{"enabled":false,"server":"","port":0},)"
    R"("auto":{"enabled":false,"server":"","port":0},"bypass":null},)"
    R"({"name":"USB LAN","web":{"enabled":true,"server":"b.corp","port":0},)"
    R"("secure":{"enabled":true,"server":"s.corp","port":443},"socks":{"enabled":false,"server":"","port":0},)"
    R"("auto":{"enabled":true,"server":"http://wpad.corp/wpad.dat","port":0},"bypass":["*.local","intranet.corp"]}]})";

// Joined by spaces, the way the fake runner's recorded lines show arguments.
const std::string kDefaults = "localhost 127.0.0.1 ::1 *.local 169.254.0.0/16 10.0.0.0/8 172.16.0.0/12 192.168.0.0/16";

// Connects the Darwin platform to FakeTool through the real ExecRunner, so the tests also cover
// time limits and the exact program and arguments.
class DarwinTest : public ::testing::Test {
 protected:
  // The handler looks at tool_ on each call, so a test can change or replace it after setup.
  void SetUp() override { fake_.setHandler([this](const Command& c) { return tool_(c); }); }
  // Dereferences the parse result unchecked, so the text must be valid JSON; tests of bad
  // snapshots pass valid JSON of the wrong shape.
  json::Value snapshot(const std::string& text = kSnapshot) { return *json::parse(text); }
  // Cuts the program path and one space from each recorded line, which fits networksetup calls
  // alone. Tests that reach osascript look at calls() instead.
  Lines lines() {
    Lines out;
    for (auto& l : fake_.lines()) out.push_back(l.substr(std::string(kNetworksetup).size() + 1));
    return out;
  }

  FakeTool tool_;
  FakeRunner fake_;
  // Declared after fake_, which it refers to through the runner, so it is destroyed first.
  Darwin darwin_{std::make_shared<ExecRunner>(fake_)};
};

// Expects eleven runs: one listing and five reads for each of the two enabled services, in listing
// order.
TEST_F(DarwinTest, SnapshotReadsEveryEnabledService) {
  auto snap = darwin_.snapshot();
  ASSERT_TRUE(snap) << snap.error().text();
  EXPECT_EQ(snap->dump(), kSnapshot);
  EXPECT_EQ(lines(), (Lines{"-listallnetworkservices", "-getwebproxy " + kHome, "-getsecurewebproxy " + kHome,
                            "-getsocksfirewallproxy " + kHome, "-getautoproxyurl " + kHome,
                            "-getproxybypassdomains " + kHome, "-getwebproxy USB LAN", "-getsecurewebproxy USB LAN",
                            "-getsocksfirewallproxy USB LAN", "-getautoproxyurl USB LAN",
                            "-getproxybypassdomains USB LAN"}));
  for (const auto& c : fake_.calls()) {
    EXPECT_EQ(c.name, "/usr/sbin/networksetup");
    EXPECT_EQ(c.timeout, 20s);
  }
  // The name travels as one argument, never through a shell.
  EXPECT_EQ(fake_.calls()[1].args, (Args{"-getwebproxy", kHome}));
}

TEST_F(DarwinTest, SnapshotFailures) {
  struct Case {
    const char* name;
    std::function<void(FakeTool&)> setup;
    std::string want;
    // The exact number of runs shows that reading stops at the first failure: the last row makes
    // the listing, the web read and the failing secure read, hence 3.
    size_t runs;
  } cases[] = {
      {"listing fails", [](FakeTool& t) { t.listingErr = Error("exit status 1"); },
       "liste des services réseau : exit status 1", 1},
      {"no enabled service", [](FakeTool& t) { t.listing = "An asterisk (*) denotes...\n*Wi-Fi\n\n"; },
       "aucun service réseau actif", 1},
      {"one service unreadable", [](FakeTool& t) { t.reads.erase("-getsecurewebproxy " + kHome); },
       "lecture du proxy de \"Wi-Fi \\\"Maison\\\" d'été\" : exit status 4", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes what the previous row's setup changed.
    tool_ = FakeTool{};
    c.setup(tool_);
    // Drops earlier calls so that the count below belongs to this row.
    fake_.clear();
    auto snap = darwin_.snapshot();
    ASSERT_FALSE(snap);
    EXPECT_EQ(snap.error().text(), c.want);
    EXPECT_EQ(fake_.calls().size(), c.runs);
  }
}

// Four commands for kHome and five for USB LAN, whose automatic configuration was on and has to be
// switched off.
TEST_F(DarwinTest, SetPointsEveryServiceAtTheProxy) {
  ASSERT_TRUE(darwin_.set("127.0.0.1", 53211, snapshot()));
  EXPECT_EQ(lines(), (Lines{
                         "-setwebproxy " + kHome + " 127.0.0.1 53211 off",
                         "-setsecurewebproxy " + kHome + " 127.0.0.1 53211 off",
                         "-setsocksfirewallproxy " + kHome + " 127.0.0.1 53211 off",
                         "-setproxybypassdomains " + kHome + " " + kDefaults,  // exactly the defaults
                         "-setwebproxy USB LAN 127.0.0.1 53211 off",
                         "-setsecurewebproxy USB LAN 127.0.0.1 53211 off",
                         "-setsocksfirewallproxy USB LAN 127.0.0.1 53211 off",
                         "-setproxybypassdomains USB LAN " + kDefaults + " intranet.corp",  // *.local once
                         "-setautoproxystate USB LAN off",  // only where it was on
                     }));
  // Checks the separate arguments, since the joined lines would look the same if the name had been
  // split at its spaces.
  EXPECT_EQ(fake_.calls()[0].args, (Args{"-setwebproxy", kHome, "127.0.0.1", "53211", "off"}));

  // Valid JSON, but services is a text and not a list, so decoding fails.
  EXPECT_FALSE(darwin_.set("127.0.0.1", 1, snapshot(R"({"services":"x"})")));
}

TEST_F(DarwinTest, RestorePutsTheSnapshotBackOnServicesThatStillExist) {
  // USB LAN is gone since the snapshot; a third one was never in it.
  tool_.listing = "An asterisk (*) denotes that a network service is disabled.\n" + kHome + "\nThunderbolt Bridge\n";
  // kHome gets six commands. Its secure and SOCKS proxies have no recorded server, so just their
  // state is written, and the service that was not in the snapshot is left untouched.
  ASSERT_TRUE(darwin_.restore(snapshot()));
  EXPECT_EQ(lines(), (Lines{
                         "-listallnetworkservices",
                         "-setwebproxy " + kHome + " proxy.corp 3128 off",
                         "-setwebproxystate " + kHome + " on",
                         "-setsecurewebproxystate " + kHome + " off",
                         "-setsocksfirewallproxystate " + kHome + " off",
                         "-setproxybypassdomains " + kHome + " Empty",
                         "-setautoproxystate " + kHome + " off",
                     }));

  // Without a listing every service of the snapshot is restored.
  fake_.clear();
  tool_.listingErr = Error("exit status 1");
  ASSERT_TRUE(darwin_.restore(snapshot()));
  auto got = lines();
  // One listing, six commands for kHome and eight for USB LAN, which also has a secure server and
  // a configuration URL to put back.
  ASSERT_EQ(got.size(), 1u + 6u + 8u);
  // Skips the first seven lines, the listing and kHome's commands, to look at USB LAN alone.
  EXPECT_EQ(Lines(got.begin() + 7, got.end()), (Lines{
                                                   "-setwebproxy USB LAN b.corp 0 off",
                                                   "-setwebproxystate USB LAN on",
                                                   "-setsecurewebproxy USB LAN s.corp 443 off",
                                                   "-setsecurewebproxystate USB LAN on",
                                                   "-setsocksfirewallproxystate USB LAN off",
                                                   "-setproxybypassdomains USB LAN *.local intranet.corp",
                                                   "-setautoproxyurl USB LAN http://wpad.corp/wpad.dat",
                                                   "-setautoproxystate USB LAN on",
                                               }));

  // Nothing left to restore: nothing runs.
  fake_.clear();
  // Restores a working listing. "Gone" is not in it, so the service is dropped and the batch is
  // empty.
  tool_ = FakeTool{};
  ASSERT_TRUE(darwin_.restore(snapshot(R"({"services":[{"name":"Gone"}]})")));
  EXPECT_EQ(lines(), (Lines{"-listallnetworkservices"}));
  EXPECT_FALSE(darwin_.restore(snapshot("[1]")));
}

// What osascript is asked to run for the one-service batch below.
const std::string kScript =
    R"(do shell script ")"
    R"(/usr/sbin/networksetup '-setwebproxy' 'Wi-Fi \"Maison\" d'\\''été' '127.0.0.1' '8080' 'off' && )"
    R"(/usr/sbin/networksetup '-setsecurewebproxy' 'Wi-Fi \"Maison\" d'\\''été' '127.0.0.1' '8080' 'off' && )"
    R"(/usr/sbin/networksetup '-setsocksfirewallproxy' 'Wi-Fi \"Maison\" d'\\''été' '127.0.0.1' '8080' 'off' && )"
    R"(/usr/sbin/networksetup '-setproxybypassdomains' 'Wi-Fi \"Maison\" d'\\''été' 'localhost' '127.0.0.1' )"
    R"('::1' '*.local' '169.254.0.0/16' '10.0.0.0/8' '172.16.0.0/12' '192.168.0.0/16' 'back\\slash')"
    R"(" with administrator privileges)";

// The proxies are left out and take their defaults, so automatic configuration is off and set()
// produces four commands. The bypass entry decodes to back\slash, whose backslash must be doubled
// in the AppleScript text.
const char* kOneService =
    R"({"services":[{"name":"Wi-Fi \"Maison\" d'été","bypass":["back\\slash"]}]})";

TEST_F(DarwinTest, FailedDirectRunRepeatsTheWholeBatchInOnePrompt) {
  // Counts direct runs alone, because the handler returns for osascript before reaching the
  // increment.
  int runs = 0;
  fake_.setHandler([&](const Command& c) {
    if (c.name == kOsascript) return RunResult{};
    // The first two commands pass, the third needs the administrator.
    return ++runs == 3 ? RunResult{.stdOut = "** Error: Command requires admin privileges.\n", .err = Error("exit status 14")}
                       : RunResult{};
  });
  ASSERT_TRUE(darwin_.set("127.0.0.1", 8080, snapshot(kOneService)));
  auto calls = fake_.calls();
  // Three direct runs and one prompt: the fourth command is not tried directly once the third has
  // failed.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[2].args[0], "-setsocksfirewallproxy");
  EXPECT_EQ(calls[3].name, "/usr/bin/osascript");
  EXPECT_EQ(calls[3].timeout, 120s);
  ASSERT_EQ(calls[3].args.size(), 2u);
  EXPECT_EQ(calls[3].args[0], "-e");
  // The script starts again from the first command, including the two that had already succeeded.
  EXPECT_EQ(calls[3].args[1], kScript);
  EXPECT_EQ(adminScript({}), R"(do shell script "" with administrator privileges)");
}

// When the prompt fails too, the message gives the direct failure first and the prompt's failure
// after it, each with the tool's output.
TEST_F(DarwinTest, CancelledPromptFailsWithBothErrors) {
  fake_.setHandler([&](const Command& c) {
    if (c.name == kOsascript)
      return RunResult{.stdErr = "0:153: execution error: User canceled. (-128)\n", .err = Error("exit status 1")};
    return RunResult{.stdOut = "** Error: Command requires admin privileges.\n", .err = Error("exit status 14")};
  });
  auto st = darwin_.set("127.0.0.1", 8080, snapshot(kOneService));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "-setwebproxy : exit status 14 (** Error: Command requires admin privileges.) ; avec autorisation "
            "administrateur : exit status 1 : 0:153: execution error: User canceled. (-128)");
  EXPECT_EQ(fake_.lines().size(), 2u);  // one direct run, one prompt
}

}  // namespace
}  // namespace tormel::sysproxy
