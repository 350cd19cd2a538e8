/*
 * Checks the pf rule text and the order of pfctl commands the kill switch runs, without touching
 * the host's packet filter. A scripted runner stands in for pfctl and records each command line
 * and its input, while a temporary folder holds the token file. The tests arm and disarm against
 * that script, make chosen commands fail, and then compare three things: the recorded commands,
 * the armed state and whether the token file exists. Command order matters throughout: enable,
 * load, flush, then give the reference back.
 */
#include "tunnel/pf_killswitch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "base/fake_runner.h"
#include "base/files.h"
#include "base/temp_dir.h"

namespace tormel::tunnel {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

const Error kExit1("exit status 1");
const std::string kEnable = "pfctl -E";
const std::string kLoad = "pfctl -a com.apple/250.TormelKillSwitch -f -";
const std::string kFlush = "pfctl -a com.apple/250.TormelKillSwitch -F all";
// The block rule has no "quick", so pf lets a later matching rule override it; the pass rules
// appended after this text depend on that. Loopback and DHCP are let through whatever the policy
// says.
const std::string kFixed =
    "set skip on lo0\n"
    "pass out quick on lo0 all\n"
    "block drop out all\n"
    "pass out quick proto udp from any port 68 to any port 67\n";

const Context bg = Context::background();

// For valid literals only: the parse result is dereferenced unchecked.
net::IPAddr ip(const char* s) { return *net::IPAddr::parse(s); }

// pfctl as scripted: "-E" answers `enableOutput` on standard error, as pfctl does; the lines in
// `failing` end with "exit status 1" and "pfctl: oops" on standard error, after `failNoise` on
// standard output.
struct FakePf {
  std::string enableOutput = "No ALTQ support in kernel\npf enabled\nToken : 12345\n";
  std::set<std::string> failing;
  std::string failNoise;
  // The handler holds this object's address, so a FakePf must stay where it was built. It reads
  // the fields on each command, which lets a test change failing or enableOutput halfway through.
  FakeRunner runner{[this](const Command& c) {
    std::string line = commandLine(c);
    if (failing.count(line)) return RunResult{.stdOut = failNoise, .stdErr = "pfctl: oops\n", .err = kExit1};
    return RunResult{.stdErr = line == kEnable ? enableOutput : ""};
  }};
  TempDir tmp{"tormel-pf"};
  // Declared after tmp and before tokenFile because members are initialised in declaration order
  // and each path is built from the one before.
  const std::string dir = tmp.path();
  const std::string tokenFile = dir + "/pf-token";
  DataDir data() const { return heldDir(dir); }
  bool hasToken() const { return std::filesystem::exists(tokenFile); }
};

TEST(PfRules, TextAndOrder) {
  struct Case {
    std::string name;
    Policy policy;
    std::string rules;  // after the three fixed lines
  };
  // Allowed addresses keep the policy's order and are written in their normalised form:
  // 2001:0db8:0000::0001 becomes 2001:db8::1. The bypass rule needs both an interface and a user;
  // with only one of them it is left out without an error.
  const std::vector<Case> cases = {
      {"empty policy: the fixed lines only", {}, ""},
      {"everything",
       {{ip("203.0.113.7"), ip("2001:0db8:0000::0001"), ip("198.51.100.2")}, "utun4", "en0", "501"},
       "pass out quick to 203.0.113.7\n"
       "pass out quick to 2001:db8::1\n"
       "pass out quick to 198.51.100.2\n"
       "pass out quick on utun4 all\n"
       "pass out quick on en0 proto { tcp udp } all user 501\n"},
      {"bypass interface without a user", {{}, "", "en0", ""}, ""},
      {"bypass user without an interface", {{}, "utun4", "", "501"}, "pass out quick on utun4 all\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rules = pfRules(c.policy);
    ASSERT_TRUE(rules) << rules.error().text();
    EXPECT_EQ(*rules, kFixed + c.rules);
  }
}

// Names that would change the rule text are refused, and Arm then runs nothing.
TEST(PfKillSwitch, HostileNamesAreRefusedBeforeAnyCommand) {
  struct Case {
    Policy policy;
    std::string error;
  };
  // Each case has one bad value, with the fields checked before it valid or empty, so the expected
  // message shows which check refused it. The first would otherwise add a "pass out all" rule of
  // its own through the newline.
  const std::vector<Case> cases = {
      {{{}, "utun4 all\npass out all", "", ""}, "nom d'interface invalide : \"utun4 all\\npass out all\""},
      {{{}, "utun4 ", "", ""}, "nom d'interface invalide : \"utun4 \""},
      {{{}, "utun{4}", "", ""}, "nom d'interface invalide : \"utun{4}\""},
      {{{}, "utun4", "en0\tall", "501"}, "nom d'interface invalide : \"en0\\tall\""},
      {{{}, "utun4", "en0", "501 all"}, "utilisateur invalide : \"501 all\""},
      {{{}, "utun4", "en0", "root"}, "utilisateur invalide : \"root\""},
      {{{net::IPAddr()}, "utun4", "", ""}, "adresse autorisée vide"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    FakePf pf;
    PfKillSwitch ks(pf.data(), pf.runner);
    auto s = ks.arm(bg, c.policy);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), c.error);
    EXPECT_FALSE(ks.armed());
    // Not even "pfctl -E" has run: arm builds the rules before it takes a reference, so a refusal
    // leaves nothing to undo.
    EXPECT_THAT(pf.runner.lines(), IsEmpty());
  }
}

TEST(PfKillSwitch, ArmTakesTheReferenceOnceAndDisarmGivesItBack) {
  FakePf pf;
  PfKillSwitch ks(pf.data(), pf.runner);
  ASSERT_TRUE(ks.arm(bg, {{ip("203.0.113.7")}, "utun4", "", ""}));
  EXPECT_TRUE(ks.armed());
  // The reference is on disk while it is held.
  EXPECT_EQ(readFile(pf.tokenFile).value_or(""), "12345\n");
  EXPECT_EQ(fileMode(pf.tokenFile), 0600u);
  // Arming again only replaces the rules.
  ASSERT_TRUE(ks.arm(bg, {{}, "utun5", "", ""}));
  // One enable for two loads: the second arm finds the switch armed and skips "-E", which would
  // take another reference that the single token could not give back.
  EXPECT_THAT(pf.runner.lines(), ElementsAre(kEnable, kLoad, kLoad));
  auto calls = pf.runner.calls();
  EXPECT_EQ(calls[1].input, kFixed + "pass out quick to 203.0.113.7\npass out quick on utun4 all\n");
  EXPECT_EQ(calls[2].input, kFixed + "pass out quick on utun5 all\n");
  // Only the load is fed on standard input; the enable command carries no input at all.
  EXPECT_FALSE(calls[0].input);

  pf.runner.clear();
  ASSERT_TRUE(ks.disarm(bg));
  EXPECT_FALSE(ks.armed());
  // Flush comes first: if it failed, the reference would still be held for the rules that remain
  // loaded.
  EXPECT_THAT(pf.runner.lines(), ElementsAre(kFlush, "pfctl -X 12345"));
  EXPECT_FALSE(pf.hasToken());

  // Disarmed, a second Disarm runs nothing; the next Arm enables pf anew.
  pf.runner.clear();
  ASSERT_TRUE(ks.disarm(bg));
  EXPECT_THAT(pf.runner.lines(), IsEmpty());
  // No newline at the end: the last line is still parsed. "Token :" is 7 characters, so what
  // follows them, " 777", is trimmed to 777.
  pf.enableOutput = "Token : 777";
  ASSERT_TRUE(ks.arm(bg, {}));
  ASSERT_TRUE(ks.disarm(bg));
  EXPECT_THAT(pf.runner.lines(), ElementsAre(kEnable, kLoad, kFlush, "pfctl -X 777"));
}

// The token is read from both streams of "-E", standard output first.
TEST(PfKillSwitch, TokenFromTheEnableOutput) {
  struct Case {
    std::string out, err;
    std::vector<std::string> disarm;
  };
  // When several lines match, the last one wins, so tokens 1 and 2 leave 2, and a token on
  // standard error replaces one from standard output. Lines are trimmed before the prefix is
  // tested, which is why leading spaces and a carriage return do no harm. Without a token arming
  // still succeeds, and disarm then only flushes.
  const std::vector<Case> cases = {
      {"", "pf enabled\n", {kFlush}},
      {"", "", {kFlush}},
      {"", "  Token :   42  \r\n", {kFlush, "pfctl -X 42"}},
      {"", "Token : 1\npf enabled\nToken : 2\n", {kFlush, "pfctl -X 2"}},
      {"", "Token: 3\n", {kFlush}},  // not the tool's form
      {"Token : 4\n", "pf enabled\n", {kFlush, "pfctl -X 4"}},
      {"Token : 5\n", "Token : 6\n", {kFlush, "pfctl -X 6"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out + "|" + c.err);
    FakePf pf;
    // Replaces FakePf's own script, so failing and enableOutput play no part here; commands other
    // than the enable succeed with empty output.
    pf.runner.setHandler([&](const Command& cmd) {
      return commandLine(cmd) == kEnable ? RunResult{.stdOut = c.out, .stdErr = c.err} : RunResult{};
    });
    PfKillSwitch ks(pf.data(), pf.runner);
    ASSERT_TRUE(ks.arm(bg, {}));
    // Two expected commands mean a flush and a release, hence a token was found and must be on
    // disk; one means there was none to keep.
    EXPECT_EQ(pf.hasToken(), c.disarm.size() == 2);
    pf.runner.clear();
    ASSERT_TRUE(ks.disarm(bg));
    EXPECT_EQ(pf.runner.lines(), c.disarm);
    EXPECT_FALSE(pf.hasToken());
  }
}

TEST(PfKillSwitch, ArmFailures) {
  {
    SCOPED_TRACE("enable fails: nothing changes");
    FakePf pf;
    pf.failing = {kEnable};
    PfKillSwitch ks(pf.data(), pf.runner);
    auto s = ks.arm(bg, {});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "pfctl -E : exit status 1 : pfctl: oops");
    EXPECT_TRUE(s.error().is(kExit1));
    EXPECT_FALSE(ks.armed());
    EXPECT_THAT(pf.runner.lines(), ElementsAre(kEnable));
  }
  {
    SCOPED_TRACE("first load fails: stays disarmed and gives the reference back");
    FakePf pf;
    // The release fails as well. Its result is ignored, so the caller sees the load error, and the
    // token is forgotten in memory and on disk all the same.
    pf.failing = {kLoad, "pfctl -X 12345"};
    pf.failNoise = "Loading anchor com.apple/250.TormelKillSwitch from stdin\n";
    PfKillSwitch ks(pf.data(), pf.runner);
    auto s = ks.arm(bg, {});
    ASSERT_FALSE(s);
    // The error text is pfctl's standard error alone.
    EXPECT_EQ(s.error().text(), "pfctl : exit status 1 : pfctl: oops");
    EXPECT_TRUE(s.error().is(kExit1));
    EXPECT_FALSE(ks.armed());
    EXPECT_FALSE(pf.hasToken());
    // Returns at once because the switch never became armed; the command list below is therefore
    // unchanged by it.
    EXPECT_TRUE(ks.disarm(bg));
    EXPECT_THAT(pf.runner.lines(), ElementsAre(kEnable, kLoad, "pfctl -X 12345"));
    // The next arming starts afresh.
    pf.failing.clear();
    pf.enableOutput = "Token : 6";
    ASSERT_TRUE(ks.arm(bg, {}));
    ASSERT_TRUE(ks.disarm(bg));
    // The runner was not cleared, so this list holds both rounds. The second release uses 6, which
    // shows that nothing of token 12345 was carried over.
    EXPECT_THAT(pf.runner.lines(), ElementsAre(kEnable, kLoad, "pfctl -X 12345", kEnable, kLoad, kFlush, "pfctl -X 6"));
  }
  {
    SCOPED_TRACE("reload fails: stays armed with its reference");
    FakePf pf;
    PfKillSwitch ks(pf.data(), pf.runner);
    ASSERT_TRUE(ks.arm(bg, {}));
    pf.failing = {kLoad};
    // The give-back in arm applies to a first arming only. Here the switch was already armed, so
    // it keeps its reference and a later disarm can still flush and release.
    EXPECT_FALSE(ks.arm(bg, {}));
    EXPECT_TRUE(ks.armed());
    pf.failing.clear();
    ASSERT_TRUE(ks.disarm(bg));
    EXPECT_THAT(pf.runner.lines(), ElementsAre(kEnable, kLoad, kLoad, kFlush, "pfctl -X 12345"));
  }
}

TEST(PfKillSwitch, DisarmFailsClosed) {
  {
    SCOPED_TRACE("flush fails: the rules stay loaded, so the switch stays armed and tries again");
    FakePf pf;
    PfKillSwitch ks(pf.data(), pf.runner);
    ASSERT_TRUE(ks.arm(bg, {}));
    pf.runner.clear();
    pf.failing = {kFlush};
    auto s = ks.disarm(bg);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), kFlush + " : exit status 1 : pfctl: oops");
    EXPECT_TRUE(ks.armed());
    EXPECT_TRUE(pf.hasToken());
    // No "-X" after the failed flush: disarm returns before the release, with token and armed
    // state untouched, so the retry below can run both steps.
    EXPECT_THAT(pf.runner.lines(), ElementsAre(kFlush));
    pf.failing.clear();
    EXPECT_TRUE(ks.disarm(bg));
    EXPECT_FALSE(ks.armed());
    EXPECT_THAT(pf.runner.lines(), ElementsAre(kFlush, kFlush, "pfctl -X 12345"));
  }
  {
    SCOPED_TRACE("the reference cannot be given back: the rules are gone, the switch is disarmed");
    FakePf pf;
    PfKillSwitch ks(pf.data(), pf.runner);
    ASSERT_TRUE(ks.arm(bg, {}));
    pf.runner.clear();
    pf.failing = {"pfctl -X 12345"};
    // An error from disarm does not by itself mean still armed. After a successful flush the
    // switch counts as disarmed and the release error is only reported, so callers have to ask
    // armed() to tell the two cases apart.
    auto s = ks.disarm(bg);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "pfctl -X 12345 : exit status 1 : pfctl: oops");
    EXPECT_FALSE(ks.armed());
    EXPECT_FALSE(pf.hasToken());
    pf.runner.clear();
    EXPECT_TRUE(ks.disarm(bg));
    EXPECT_THAT(pf.runner.lines(), IsEmpty());
  }
}

// A pfctl that never ends by itself: every command carries a time limit and the caller's context,
// and ending the context ends the command; armed() answers meanwhile without waiting.
TEST(PfKillSwitch, HungToolEndsWithTheContext) {
  FakeRunner runner;
  // Atomic because the handler counts on the arming thread while the test thread polls it.
  std::atomic<int> waiting{0};
  runner.setHandler(FakeRunner::ContextHandler([&](const Context& ctx, const Command& c) {
    EXPECT_GT(c.timeout.count(), 0) << commandLine(c);
    ++waiting;
    ctx.wait();
    return RunResult{.err = ctx.err()};
  }));
  TempDir tmp;
  PfKillSwitch ks(heldDir(tmp.path()), runner);
  auto [ctx, cancel] = withCancel(bg);
  std::thread arming([&, ctx = ctx] { EXPECT_FALSE(ks.arm(ctx, {})); });
  while (waiting == 0) std::this_thread::yield();
  // The arming thread holds the switch's mutex for the whole of arm, so this works only because
  // armed() reads an atomic. If it took the lock, the test would hang here, before cancel is
  // reached.
  EXPECT_FALSE(ks.armed());  // does not wait for the arming in progress
  cancel();
  arming.join();
  EXPECT_FALSE(ks.armed());
}

// At start-up, after a core that ended while armed: its anchor flushed, then the reference it kept
// given back.
TEST(PfKillSwitch, FlushStaleAnchor) {
  struct Case {
    std::string name;
    std::optional<std::string> token;  // the file's text; none: no file
    std::set<std::string> failing;
    std::vector<std::string> ran;
    std::string error;
    // Whether the token file must still exist afterwards; only a failed flush leaves it.
    bool kept = false;
  };
  // The last case is refused by the digits-only check, so the file's text never becomes a pfctl
  // argument, yet the file is removed. A failed release also removes it, so a bad token is tried
  // once and not at every start.
  const std::vector<Case> cases = {
      {"no token kept", std::nullopt, {}, {kFlush}},
      {"a token kept", "777\n", {}, {kFlush, "pfctl -X 777"}},
      {"the flush fails: the reference stays for the next start", "777\n", {kFlush}, {kFlush},
       kFlush + " : exit status 1 : pfctl: oops", true},
      {"a token pf refuses is forgotten", "777\n", {"pfctl -X 777"}, {kFlush, "pfctl -X 777"},
       "pfctl -X 777 : exit status 1 : pfctl: oops"},
      {"not a token: never passed on", "-f /etc/pf.conf\n", {}, {kFlush}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePf pf;
    pf.failing = c.failing;
    if (c.token) {
      ASSERT_TRUE(writeFile(pf.tokenFile, *c.token));
    }
    auto s = FlushStaleAnchor(pf.data(), pf.runner);
    EXPECT_EQ(s ? "" : s.error().text(), c.error);
    EXPECT_THAT(pf.runner.lines(), ElementsAreArray(c.ran));
    EXPECT_EQ(pf.hasToken(), c.kept);
  }
  {
    SCOPED_TRACE("what an armed switch leaves when its process ends");
    FakePf pf;
    {
      // The inner scope destroys the switch while armed. Nothing disarms it on destruction, so the
      // token file survives, as after an abrupt stop, and the flush below reads the real file that
      // arm wrote.
      PfKillSwitch ks(pf.data(), pf.runner);
      ASSERT_TRUE(ks.arm(bg, {}));
    }
    pf.runner.clear();
    ASSERT_TRUE(FlushStaleAnchor(pf.data(), pf.runner));
    EXPECT_THAT(pf.runner.lines(), ElementsAre(kFlush, "pfctl -X 12345"));
  }
}

TEST(PfKillSwitch, PlatformKillSwitchStartsDisarmed) {
  TempDir tmp;
  // This switch uses the real runner, so the test must not arm it: that would run pfctl on the
  // machine.
  auto ks = PlatformKillSwitch(heldDir(tmp.path()));
  EXPECT_FALSE(ks->armed());
  EXPECT_TRUE(ks->disarm(bg));  // runs no command: nothing to find on this host
}

}  // namespace
}  // namespace tormel::tunnel
