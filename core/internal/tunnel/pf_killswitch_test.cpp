#include "tunnel/pf_killswitch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/fake_runner.h"

namespace tormel::tunnel {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const Error kExit1("exit status 1");
const std::string kEnable = "pfctl -E";
const std::string kLoad = "pfctl -a com.apple/250.TormelKillSwitch -f -";
const std::string kFlush = "pfctl -a com.apple/250.TormelKillSwitch -F all";
const std::string kFixed =
    "set skip on lo0\n"
    "block drop out all\n"
    "pass out quick proto udp from any port 68 to any port 67\n";

IPAddr ip(const char* s) { return *IPAddr::parse(s); }

// pfctl as scripted: "-E" answers `enableOutput`; the lines in `failing` end with "exit status 1".
struct FakePf {
  std::string enableOutput = "No ALTQ support in kernel\npf enabled\nToken : 12345\n";
  std::set<std::string> failing;
  FakeRunner runner{[this](const Command& c) {
    std::string line = commandLine(c);
    if (failing.count(line)) return RunResult{"pfctl: oops\n", kExit1};
    return RunResult{line == kEnable ? enableOutput : "", {}};
  }};
};

TEST(PfRules, TextAndOrder) {
  struct Case {
    std::string name;
    Policy policy;
    std::string rules;  // after the three fixed lines
  };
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
  const std::vector<Case> cases = {
      {{{}, "utun4 all\npass out all", "", ""}, "nom d'interface invalide : \"utun4 all\\npass out all\""},
      {{{}, "utun4 ", "", ""}, "nom d'interface invalide : \"utun4 \""},
      {{{}, "utun{4}", "", ""}, "nom d'interface invalide : \"utun{4}\""},
      {{{}, "utun4", "en0\tall", "501"}, "nom d'interface invalide : \"en0\\tall\""},
      {{{}, "utun4", "en0", "501 all"}, "utilisateur invalide : \"501 all\""},
      {{{}, "utun4", "en0", "root"}, "utilisateur invalide : \"root\""},
      {{{IPAddr()}, "utun4", "", ""}, "adresse autorisée vide"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    FakePf pf;
    pfKillSwitch ks(pf.runner);
    auto s = ks.Arm(c.policy);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), c.error);
    EXPECT_FALSE(ks.Armed());
    EXPECT_THAT(pf.runner.lines(), IsEmpty());
  }
}

TEST(PfKillSwitch, ArmTakesTheReferenceOnceAndDisarmGivesItBack) {
  FakePf pf;
  pfKillSwitch ks(pf.runner);
  ASSERT_TRUE(ks.Arm({{ip("203.0.113.7")}, "utun4", "", ""}));
  EXPECT_TRUE(ks.Armed());
  // Arming again only replaces the rules.
  ASSERT_TRUE(ks.Arm({{}, "utun5", "", ""}));
  EXPECT_THAT(pf.runner.lines(), ElementsAre(kEnable, kLoad, kLoad));
  auto calls = pf.runner.calls();
  EXPECT_EQ(calls[1].input, kFixed + "pass out quick to 203.0.113.7\npass out quick on utun4 all\n");
  EXPECT_EQ(calls[2].input, kFixed + "pass out quick on utun5 all\n");
  EXPECT_FALSE(calls[0].input);

  pf.runner.clear();
  ASSERT_TRUE(ks.Disarm());
  EXPECT_FALSE(ks.Armed());
  EXPECT_THAT(pf.runner.lines(), ElementsAre(kFlush, "pfctl -X 12345"));

  // Disarmed, a second Disarm runs nothing; the next Arm enables pf anew.
  pf.runner.clear();
  ASSERT_TRUE(ks.Disarm());
  EXPECT_THAT(pf.runner.lines(), IsEmpty());
  pf.enableOutput = "Token : 777";
  ASSERT_TRUE(ks.Arm({}));
  ASSERT_TRUE(ks.Disarm());
  EXPECT_THAT(pf.runner.lines(), ElementsAre(kEnable, kLoad, kFlush, "pfctl -X 777"));
}

TEST(PfKillSwitch, TokenFromTheEnableOutput) {
  struct Case {
    std::string output;
    std::vector<std::string> disarm;
  };
  const std::vector<Case> cases = {
      {"pf enabled\n", {kFlush}},
      {"", {kFlush}},
      {"  Token :   42  \r\n", {kFlush, "pfctl -X 42"}},
      {"Token : 1\npf enabled\nToken : 2\n", {kFlush, "pfctl -X 2"}},
      {"Token: 3\n", {kFlush}},  // not the tool's form
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    FakePf pf;
    pf.enableOutput = c.output;
    pfKillSwitch ks(pf.runner);
    ASSERT_TRUE(ks.Arm({}));
    pf.runner.clear();
    ASSERT_TRUE(ks.Disarm());
    EXPECT_EQ(pf.runner.lines(), c.disarm);
  }
}

TEST(PfKillSwitch, ArmFailures) {
  {
    SCOPED_TRACE("enable fails: nothing changes");
    FakePf pf;
    pf.failing = {kEnable};
    pfKillSwitch ks(pf.runner);
    auto s = ks.Arm({});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "pfctl -E : exit status 1 : pfctl: oops");
    EXPECT_TRUE(s.error().is(kExit1));
    EXPECT_FALSE(ks.Armed());
    EXPECT_THAT(pf.runner.lines(), ElementsAre(kEnable));
  }
  {
    SCOPED_TRACE("first load fails: stays disarmed and gives the reference back");
    FakePf pf;
    pf.failing = {kLoad, "pfctl -X 12345"};
    pfKillSwitch ks(pf.runner);
    auto s = ks.Arm({});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "pfctl : exit status 1 : pfctl: oops");
    EXPECT_TRUE(s.error().is(kExit1));
    EXPECT_FALSE(ks.Armed());
    EXPECT_TRUE(ks.Disarm());
    EXPECT_THAT(pf.runner.lines(), ElementsAre(kEnable, kLoad, "pfctl -X 12345"));
    // The next arming starts afresh.
    pf.failing.clear();
    pf.enableOutput = "Token : 6";
    ASSERT_TRUE(ks.Arm({}));
    ASSERT_TRUE(ks.Disarm());
    EXPECT_THAT(pf.runner.lines(), ElementsAre(kEnable, kLoad, "pfctl -X 12345", kEnable, kLoad, kFlush, "pfctl -X 6"));
  }
  {
    SCOPED_TRACE("reload fails: stays armed with its reference");
    FakePf pf;
    pfKillSwitch ks(pf.runner);
    ASSERT_TRUE(ks.Arm({}));
    pf.failing = {kLoad};
    EXPECT_FALSE(ks.Arm({}));
    EXPECT_TRUE(ks.Armed());
    pf.failing.clear();
    ASSERT_TRUE(ks.Disarm());
    EXPECT_THAT(pf.runner.lines(), ElementsAre(kEnable, kLoad, kLoad, kFlush, "pfctl -X 12345"));
  }
}

TEST(PfKillSwitch, DisarmFailures) {
  struct Case {
    std::set<std::string> failing;
    std::string error;  // "" for success
  };
  const std::vector<Case> cases = {
      {{kFlush}, kFlush + " : exit status 1 : pfctl: oops"},
      {{"pfctl -X 12345"}, "pfctl -X 12345 : exit status 1 : pfctl: oops"},
      {{kFlush, "pfctl -X 12345"}, kFlush + " : exit status 1 : pfctl: oops"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    FakePf pf;
    pfKillSwitch ks(pf.runner);
    ASSERT_TRUE(ks.Arm({}));
    pf.runner.clear();
    pf.failing = c.failing;
    auto s = ks.Disarm();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), c.error);
    // The reference is given back all the same, and the switch is disarmed for good.
    EXPECT_THAT(pf.runner.lines(), ElementsAre(kFlush, "pfctl -X 12345"));
    EXPECT_FALSE(ks.Armed());
    pf.runner.clear();
    EXPECT_TRUE(ks.Disarm());
    EXPECT_THAT(pf.runner.lines(), IsEmpty());
  }
}

TEST(PfKillSwitch, FlushStaleAnchor) {
  FakePf pf;
  ASSERT_TRUE(FlushStaleAnchor(pf.runner));
  EXPECT_THAT(pf.runner.lines(), ElementsAre(kFlush));
  pf.failing = {kFlush};
  auto s = FlushStaleAnchor(pf.runner);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), kFlush + " : exit status 1 : pfctl: oops");
}

TEST(PfKillSwitch, PlatformKillSwitchStartsDisarmed) {
  auto ks = PlatformKillSwitch();
  EXPECT_FALSE(ks->Armed());
  EXPECT_TRUE(ks->Disarm());  // runs no command: nothing to find on this host
}

}  // namespace
}  // namespace tormel::tunnel
