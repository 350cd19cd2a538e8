/*
 * Drives DarwinNet against a scripted macOS and compares, command by command and in order, what
 * apply, the restore it returns and restoreStale run. FakeMac answers the commands, while the
 * backup is a real file in a temporary folder. That file and the remembered DNS answers are the
 * state passed between DarwinNet objects made from one FakeMac, so an abrupt stop is played by
 * calling apply and dropping its restore. The expected commands are built from kFullApply and the
 * undo constants, which hold for fullConfig and the default answers only: change them together.
 */
#include "tunnel/darwin_net.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <map>
#include <set>

#include "base/fake_runner.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/temp_dir.h"
#include "tunnel/runcmd.h"

namespace tormel::tunnel {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

const Context bg = Context::background();

// The cause behind each scripted failure. Tests look for it with is() as well as by text, so
// wrapping an error must keep its cause.
const Error kExit1("exit status 1");

// The 120 ms are expected as ".12Z" in the backup's createdAt: the trailing zero is dropped.
SysTime fixedNow() { return SysTime(std::chrono::milliseconds(1772357400120)); }  // 2026-03-01T09:30:00.12Z

// A scripted macOS: answers by command line; the lines in `failing` end with "exit status 1" and
// "boom" on standard error. A service's DNS servers read back as they were last set.
struct FakeMac {
  // Answers keyed by the whole command line. The default listing mixes what the parser must cope
  // with: a notice on the first line, a starred (disabled) service, a blank line, and a name with
  // spaces and a slash. Only "Wi-Fi" and "USB 10/100 LAN" count as enabled.
  std::map<std::string, std::string> out = {
      {"route -n get default",
       "   route to: default\ndestination: default\n       mask: default\n    gateway: 192.168.1.1\n  interface: en0\n"},
      {"networksetup -listallnetworkservices",
       "An asterisk (*) denotes that a network service is disabled.\nWi-Fi\n*Bluetooth PAN\n\nUSB 10/100 LAN\n"},
      {"networksetup -getdnsservers Wi-Fi", "1.1.1.1\n9.9.9.9\n"},
      {"networksetup -getdnsservers USB 10/100 LAN", "There aren't any DNS Servers set on USB 10/100 LAN.\n"},
  };
  std::set<std::string> failing;
  // The lambda keeps this object's address, so a FakeMac must stay where it was built: a copy's
  // runner would still read and change the first one's answers.
  FakeRunner runner{[this](const Command& c) {
    std::string line = commandLine(c);
    // Failure is decided first, so a setdnsservers that fails leaves the remembered servers as
    // they were.
    if (failing.count(line)) return RunResult{.stdErr = "boom\n", .err = kExit1};
    if (c.args.size() > 2 && c.args[0] == "-setdnsservers") {
      std::vector<std::string> servers(c.args.begin() + 2, c.args.end());
      out["networksetup -getdnsservers " + c.args[1]] =
          servers == std::vector<std::string>{"Empty"} ? "There aren't any DNS Servers set on " + c.args[1] + ".\n"
                                                       : join(servers, "\n") + "\n";
    }
    // A command without an answer succeeds with no output, which is why the ifconfig and route
    // changes need no entry.
    auto it = out.find(line);
    return RunResult{.stdOut = it == out.end() ? "" : it->second};
  }};
  // data and backup are computed from tmp, and members are initialised in the order they are
  // declared, so tmp has to stay above them.
  TempDir tmp{"tormel-net"};
  const std::string data = tmp.path();
  const std::string backup = data + "/network-backup.json";

  // Each call gives a fresh object on the same folder and runner, as a new start of the program
  // would: what it knows of an earlier session comes from the backup file.
  DarwinNet net() { return DarwinNet(heldDir(data), runner, fixedNow); }
  bool hasBackup() const { return std::filesystem::exists(backup); }
  // What the service's DNS reads as now, in the tool's own output format. A name never scripted
  // gives an empty string.
  std::string dns(const std::string& service) { return out["networksetup -getdnsservers " + service]; }
};

// restoreStale with its log line kept out of the test's output; returns that output too.
std::pair<Status, std::string> restoreStale(DarwinNet net) {
  // Capturing has to end before the function returns, because googletest allows one standard error
  // capture at a time.
  testing::internal::CaptureStderr();
  Status st = net.restoreStale();
  return {st, testing::internal::GetCapturedStderr()};
}

// Switches on each kind of change at once: an MTU, both default networks (which are split in two),
// one plain network, DNS and IPv6. A test that wants less clears fields from here.
Config fullConfig() {
  Config c;
  c.endpoint = "203.0.113.7:51820";
  c.address = "10.64.0.2/32";
  c.dns = {"10.64.0.1", "fd00::1"};
  c.allowedIPs = {"0.0.0.0/0", "::/0", "10.0.0.0/8"};
  c.mtu = 1380;
  c.blockIPv6 = true;
  c.dnsProtection = true;
  return c;
}

const std::vector<std::string> kFullApply = {
    "ifconfig utun4 inet 10.64.0.2 10.64.0.2 alias",
    "ifconfig utun4 mtu 1380 up",
    "route -n get default",
    "route -n add -host 203.0.113.7 192.168.1.1",
    "route -n add -net 0.0.0.0/1 -interface utun4",
    "route -n add -net 128.0.0.0/1 -interface utun4",
    "route -n add -inet6 -net ::/1 -interface utun4",
    "route -n add -inet6 -net 8000::/1 -interface utun4",
    "route -n add -net 10.0.0.0/8 -interface utun4",
    "networksetup -listallnetworkservices",
    "networksetup -getdnsservers Wi-Fi",
    "networksetup -setdnsservers Wi-Fi 10.64.0.1 fd00::1",
    "networksetup -getdnsservers USB 10/100 LAN",
    "networksetup -setdnsservers USB 10/100 LAN 10.64.0.1 fd00::1",
    "networksetup -setv6off Wi-Fi",
    "networksetup -setv6off USB 10/100 LAN",
};

// The undo commands. Those for DNS carry what FakeMac answered before the change: two servers for
// Wi-Fi, and "Empty" for the USB service, which had none.
const std::string kDelHost = "route -n delete -host 203.0.113.7";
const std::string kDnsWifi = "networksetup -setdnsservers Wi-Fi 1.1.1.1 9.9.9.9";
const std::string kDnsUsb = "networksetup -setdnsservers USB 10/100 LAN Empty";
const std::string kV6Wifi = "networksetup -setv6automatic Wi-Fi";
const std::string kV6Usb = "networksetup -setv6automatic USB 10/100 LAN";

TEST(DarwinNet, FullApplyThenRestoreInReverse) {
  FakeMac mac;
  DarwinNet net = mac.net();
  auto restore = net.apply(bg, "utun4", fullConfig());
  ASSERT_TRUE(restore) << restore.error().text();
  EXPECT_THAT(mac.runner.lines(), ElementsAreArray(kFullApply));
  // Service names travel as one argument each, spaces and all.
  EXPECT_THAT(mac.runner.calls()[13].args, ElementsAre("-setdnsservers", "USB 10/100 LAN", "10.64.0.1", "fd00::1"));

  // What the restore puts back is on disk while the settings are changed.
  EXPECT_EQ(readFile(mac.backup).value_or(""),
            R"({"createdAt":"2026-03-01T09:30:00.12Z","route":"203.0.113.7","dns":[)"
            R"({"service":"Wi-Fi","servers":["1.1.1.1","9.9.9.9"]},{"service":"USB 10/100 LAN","servers":["Empty"]}],)"
            R"("ipv6":["Wi-Fi","USB 10/100 LAN"]})");
  // Readable and writable by the owner alone.
  EXPECT_EQ(fileMode(mac.backup), 0600u);

  // Clears the record of commands but not FakeMac's answers, so the next comparison sees the
  // restore alone.
  mac.runner.clear();
  ASSERT_TRUE((*restore)());
  // The exact reverse of the changes: IPv6 before DNS, and within each the USB service before
  // Wi-Fi. No services are listed here, unlike at start-up, because the session knows which ones
  // it changed.
  EXPECT_THAT(mac.runner.lines(), ElementsAre(kV6Usb, kV6Wifi, kDnsUsb, kDnsWifi, kDelHost));
  // Index 3 is kDnsWifi. The command line joins arguments with spaces, so only the argument list
  // shows that the two servers travel separately.
  EXPECT_THAT(mac.runner.calls()[3].args, ElementsAre("-setdnsservers", "Wi-Fi", "1.1.1.1", "9.9.9.9"));
  EXPECT_FALSE(mac.hasBackup());

  // Called again it has nothing left to put back.
  mac.runner.clear();
  EXPECT_TRUE((*restore)());
  EXPECT_THAT(mac.runner.lines(), IsEmpty());
}

// Each change is in the backup before it is made, so an abrupt stop at any point leaves it on disk.
TEST(DarwinNet, TheBackupHoldsEachChangeBeforeItIsMade) {
  FakeMac mac;
  std::map<std::string, std::string> seen;  // change command -> the backup at that moment
  // Reads the backup before handing the command on, so seen holds the file as an abrupt stop just
  // before the command's effect would leave it. A missing file is recorded as an empty string.
  FakeRunner spy([&](const Command& c) {
    seen[commandLine(c)] = readFile(mac.backup).value_or("");
    return mac.runner.run(bg, c);
  });
  auto restore = DarwinNet(heldDir(mac.data), spy, fixedNow).apply(bg, "utun4", fullConfig());
  ASSERT_TRUE(restore) << restore.error().text();
  // The fragments also show that nothing is recorded too early: when the host route is added,
  // "dns" and "ipv6" are still empty, and when Wi-Fi's IPv6 is switched off the USB service is not
  // yet listed.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"route -n add -host 203.0.113.7 192.168.1.1", R"("route":"203.0.113.7","dns":[],"ipv6":[])"},
      {"networksetup -setdnsservers Wi-Fi 10.64.0.1 fd00::1",
       R"("dns":[{"service":"Wi-Fi","servers":["1.1.1.1","9.9.9.9"]}],"ipv6":[])"},
      {"networksetup -setdnsservers USB 10/100 LAN 10.64.0.1 fd00::1",
       R"({"service":"USB 10/100 LAN","servers":["Empty"]}],"ipv6":[])"},
      {"networksetup -setv6off Wi-Fi", R"("ipv6":["Wi-Fi"])"},
      {"networksetup -setv6off USB 10/100 LAN", R"("ipv6":["Wi-Fi","USB 10/100 LAN"])"},
  };
  for (const auto& [command, holds] : cases) {
    SCOPED_TRACE(command);
    EXPECT_NE(seen[command].find(holds), std::string::npos) << seen[command];
  }
  // The address goes with the interface, so it is set before a backup exists.
  EXPECT_EQ(seen["ifconfig utun4 inet 10.64.0.2 10.64.0.2 alias"], "");
}

// Every command of a full Apply failing in turn: the error names the command and its output, and
// what was already changed is undone, last change first. Failing undo steps change neither.
TEST(DarwinNet, EachStepFailingUndoesWhatCameBefore) {
  struct Case {
    std::string failing;
    std::vector<std::string> undo;
  };
  // The undo lists leave out the failing command's own change: when Wi-Fi's setdnsservers fails,
  // only the host route is undone. The two getdnsservers reads are absent because their failure
  // does not stop apply; OddToolOutput covers that.
  const std::vector<Case> cases = {
      {"ifconfig utun4 inet 10.64.0.2 10.64.0.2 alias", {}},
      {"ifconfig utun4 mtu 1380 up", {}},
      {"route -n get default", {}},
      {"route -n add -host 203.0.113.7 192.168.1.1", {}},
      {"route -n add -net 0.0.0.0/1 -interface utun4", {kDelHost}},
      {"route -n add -net 128.0.0.0/1 -interface utun4", {kDelHost}},
      {"route -n add -inet6 -net ::/1 -interface utun4", {kDelHost}},
      {"route -n add -inet6 -net 8000::/1 -interface utun4", {kDelHost}},
      {"route -n add -net 10.0.0.0/8 -interface utun4", {kDelHost}},
      {"networksetup -listallnetworkservices", {kDelHost}},
      {"networksetup -setdnsservers Wi-Fi 10.64.0.1 fd00::1", {kDelHost}},
      {"networksetup -setdnsservers USB 10/100 LAN 10.64.0.1 fd00::1", {kDnsWifi, kDelHost}},
      {"networksetup -setv6off Wi-Fi", {kDnsUsb, kDnsWifi, kDelHost}},
      {"networksetup -setv6off USB 10/100 LAN", {kV6Wifi, kDnsUsb, kDnsWifi, kDelHost}},
  };
  for (bool undoFails : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.failing + (undoFails ? " (undo failing too)" : ""));
      FakeMac mac;
      mac.failing.insert(c.failing);
      // The undo commands are not part of a normal apply, so making them fail does not move the
      // point where it stops.
      if (undoFails) mac.failing.insert({kDelHost, kDnsWifi, kDnsUsb, kV6Wifi, kV6Usb});
      auto res = mac.net().apply(bg, "utun4", fullConfig());
      ASSERT_FALSE(res);
      // The text is the same in both rounds: a failing undo must not hide the error that caused
      // it.
      EXPECT_EQ(res.error().text(), c.failing + " : exit status 1 : boom");
      EXPECT_TRUE(res.error().is(kExit1));

      // Expected are the commands up to and including the failing one, then the undo. If the
      // listing fails, the tenth command, that is ten commands followed by kDelHost.
      auto stop = std::find(kFullApply.begin(), kFullApply.end(), c.failing);
      ASSERT_NE(stop, kFullApply.end());
      std::vector<std::string> want(kFullApply.begin(), stop + 1);
      want.insert(want.end(), c.undo.begin(), c.undo.end());
      EXPECT_THAT(mac.runner.lines(), ElementsAreArray(want));

      // What could not be put back stays in the backup, for the next start; a host route never does.
      std::vector<std::string> again;
      // The failing change was written to the backup before it was tried, so this also checks that
      // its entry is taken out again: after a failed "-setv6off Wi-Fi" with failing undo steps,
      // the next start runs the DNS commands but not kV6Wifi.
      for (const auto& u : c.undo)
        if (undoFails && u != kDelHost) again.push_back(u);
      // The start-up restore lists the services first. With nothing left to put back there is no
      // backup and not even the listing runs.
      if (!again.empty()) again.insert(again.begin(), "networksetup -listallnetworkservices");
      mac.failing.clear();
      mac.runner.clear();
      ASSERT_TRUE(restoreStale(mac.net()).first);
      EXPECT_THAT(mac.runner.lines(), ElementsAreArray(again));
      EXPECT_FALSE(mac.hasBackup());
    }
  }
}

TEST(DarwinNet, RestoreGoesOnAfterFailuresAndReportsTheFirst) {
  FakeMac mac;
  auto restore = mac.net().apply(bg, "utun4", fullConfig());
  ASSERT_TRUE(restore);
  mac.runner.clear();
  // One failure in the middle and one at the end: the steps after kV6Wifi must still run, and the
  // error must be that of kV6Wifi.
  mac.failing = {kV6Wifi, kDelHost};
  auto s = (*restore)();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), kV6Wifi + " : exit status 1 : boom");
  EXPECT_THAT(mac.runner.lines(), ElementsAre(kV6Usb, kV6Wifi, kDnsUsb, kDnsWifi, kDelHost));

  // The step that failed is kept, and the next start puts it back.
  mac.failing.clear();
  mac.runner.clear();
  auto [st, log] = restoreStale(mac.net());
  ASSERT_TRUE(st) << st.error().text();
  // Only kV6Wifi is tried again. The host route's deletion failed too, but is not kept for a later
  // start.
  EXPECT_THAT(mac.runner.lines(), ElementsAre("networksetup -listallnetworkservices", kV6Wifi));
  EXPECT_FALSE(mac.hasBackup());
}

// At start-up, what a core that stopped abruptly while connected left on the host.
TEST(DarwinNet, RestoreStale) {
  const std::string list = "networksetup -listallnetworkservices";
  // Everything a full session changed, put back after the services are listed. The listing is
  // there because services may have been removed or disabled since the backup was written.
  const std::vector<std::string> all = {list, kV6Usb, kV6Wifi, kDnsUsb, kDnsWifi, kDelHost};
  struct Case {
    std::string name;
    std::function<void(FakeMac&)> setup;  // after the crashed session, before the start
    std::vector<std::string> ran;
    std::string error;
    bool kept = false;  // the backup is still there
  };
  // Saved services are matched by name against the listing, a disabled one included, whereas apply
  // takes the enabled ones only. With "notice\nWi-Fi\n" both USB steps drop out and four commands
  // remain. The backup with the route "-n" is valid JSON, yet is refused because that is no
  // address: route would read it as an option.
  const std::vector<Case> cases = {
      {"everything put back, last change first", [](FakeMac&) {}, all},
      {"a host route gone already is no failure", [](FakeMac& m) { m.failing = {kDelHost}; }, all},
      {"a service removed since is skipped",
       [](FakeMac& m) { m.out["networksetup -listallnetworkservices"] = "notice\nWi-Fi\n"; },
       {list, kV6Wifi, kDnsWifi, kDelHost}},
      {"a service disabled since is put back too",
       [](FakeMac& m) { m.out["networksetup -listallnetworkservices"] = "notice\n*USB 10/100 LAN\nWi-Fi\n"; }, all},
      {"a failing step is reported and kept", [](FakeMac& m) { m.failing = {kDnsUsb}; }, all,
       kDnsUsb + " : exit status 1 : boom", true},
      {"the services cannot be listed: nothing is done, all is kept", [&list](FakeMac& m) { m.failing = {list}; }, {list},
       list + " : exit status 1 : boom", true},
      {"not a backup: deleted, never applied",
       [](FakeMac& m) { ASSERT_TRUE(writeFile(m.backup, "{\"route\":\"-n\"}")); }, {}},
      {"not JSON", [](FakeMac& m) { ASSERT_TRUE(writeFile(m.backup, "{")); }, {}},
  };
  // Expected whenever a backup file was found, even if a step fails or the content proves unusable
  // and no command runs.
  const std::string line = "configuration réseau : restauration des réglages d'origine après une fermeture brutale\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMac mac;
    ASSERT_TRUE(mac.net().apply(bg, "utun4", fullConfig()));  // its restore never runs
    c.setup(mac);
    mac.runner.clear();
    auto [st, log] = restoreStale(mac.net());
    EXPECT_EQ(st ? "" : st.error().text(), c.error);
    EXPECT_THAT(mac.runner.lines(), ElementsAreArray(c.ran));
    EXPECT_EQ(mac.hasBackup(), c.kept);
    // Guards the subtraction below, which is unsigned and would wrap on a shorter log.
    ASSERT_GE(log.size(), line.size());
    // find gives the first match, so finding it at the very end means that the line occurs once
    // and is the last thing logged. Text in front of it is allowed.
    EXPECT_EQ(log.find(line), log.size() - line.size()) << log;
    // Reads the servers back through the fake, which checks the outcome and not just the commands.
    // When a backup is discarded unused, no DNS command ran and there is nothing to compare.
    if (c.error.empty() && !c.ran.empty()) {
      EXPECT_EQ(mac.dns("Wi-Fi"), "1.1.1.1\n9.9.9.9\n");
    }
  }
  {
    SCOPED_TRACE("no backup: nothing runs, nothing is logged");
    FakeMac mac;
    auto [st, log] = restoreStale(mac.net());
    EXPECT_TRUE(st);
    EXPECT_EQ(log, "");
    EXPECT_THAT(mac.runner.lines(), IsEmpty());
  }
}

// A backup still there when a session starts holds the user's own settings: they go back first, so
// the new backup records them and not the tunnel's servers of the session before.
TEST(DarwinNet, ApplyPutsALeftoverBackBeforeChangingAnything) {
  FakeMac mac;
  ASSERT_TRUE(mac.net().apply(bg, "utun4", fullConfig()));  // its restore never runs
  // These are the answers a second apply would save as the user's if it did not put the leftover
  // back first.
  ASSERT_EQ(mac.dns("Wi-Fi"), "10.64.0.1\nfd00::1\n");
  mac.runner.clear();
  // The failing step does not cut the leftover's restore short: all the others are tried, then
  // apply gives up before its first ifconfig.
  mac.failing = {kV6Wifi};
  auto refused = mac.net().apply(bg, "utun4", fullConfig());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "restauration des réglages précédents : " + kV6Wifi + " : exit status 1 : boom");
  EXPECT_THAT(mac.runner.lines(), ElementsAre("networksetup -listallnetworkservices", kV6Usb, kV6Wifi, kDnsUsb,
                                              kDnsWifi, kDelHost));

  mac.failing.clear();
  mac.runner.clear();
  auto restore = mac.net().apply(bg, "utun4", fullConfig());
  ASSERT_TRUE(restore) << restore.error().text();
  // The refused attempt already put back everything but Wi-Fi's IPv6, so only that step is left
  // before the full apply starts.
  std::vector<std::string> want = {"networksetup -listallnetworkservices", kV6Wifi};
  want.insert(want.end(), kFullApply.begin(), kFullApply.end());
  EXPECT_THAT(mac.runner.lines(), ElementsAreArray(want));
  ASSERT_TRUE((*restore)());
  EXPECT_EQ(mac.dns("Wi-Fi"), "1.1.1.1\n9.9.9.9\n");
  EXPECT_FALSE(mac.hasBackup());
}

// A backup that cannot be read or written means no change to the user's settings: a name that is not
// the core's own file stops the apply before any command (and is left as it is); a folder gone lets
// only the interface's own commands run, which vanish with it.
TEST(DarwinNet, NoChangeWithoutABackup) {
  // The gateway is only read, which changes nothing. The host route comes next, and it is the
  // first change that has to be in the backup.
  const std::vector<std::string> interfaceOnly = {"ifconfig utun4 inet 10.64.0.2 10.64.0.2 alias",
                                                  "ifconfig utun4 mtu 1380 up", "route -n get default"};
  struct Case {
    const char* name;
    // Returns the folder to use, or nullopt for FakeMac's own.
    std::function<std::optional<DataDir>(FakeMac&, const std::string& victim)> setup;
    std::string error;  // its start
    std::vector<std::string> ran;
  } cases[] = {
      {"a folder under the backup's name",
       [](FakeMac& m, const std::string&) {
         std::filesystem::create_directory(m.backup);
         return std::nullopt;
       },
       "restauration des réglages précédents : fichier refusé, laissé tel quel : ", {}},
      {"a hard link under the backup's name",
       [](FakeMac& m, const std::string& victim) {
         // The link makes the backup's name and the victim one file, so a write or a mode change
         // through that name would show on the victim.
         EXPECT_EQ(::link(victim.c_str(), m.backup.c_str()), 0);
         return std::nullopt;
       },
       "restauration des réglages précédents : fichier refusé, laissé tel quel : ", {}},
      {"the folder removed",
       [](FakeMac& m, const std::string&) {
         const std::string gone = m.data + "/gone";
         EXPECT_EQ(::mkdir(gone.c_str(), 0700), 0);
         // The folder is taken while it exists and removed afterwards. Looking for a leftover then
         // finds none and lets apply begin; creating the backup is what fails.
         auto held = heldDir(gone);
         EXPECT_EQ(::rmdir(gone.c_str()), 0);
         return std::optional<DataDir>(held);
       },
       "open ", interfaceOnly},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMac mac;
    TempDir outside;
    const std::string victim = outside.file("victim");
    ASSERT_TRUE(writeFile(victim, "{}", 0644));
    auto held = c.setup(mac, victim);
    DarwinNet net(held ? *held : heldDir(mac.data), mac.runner, fixedNow);
    auto res = net.apply(bg, "utun4", fullConfig());
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().text().starts_with(c.error)) << res.error().text();
    EXPECT_THAT(mac.runner.lines(), ElementsAreArray(c.ran));
    // Content and mode are both compared, as the core's own backup would be 0600 and hold other
    // text.
    EXPECT_EQ(readFile(victim).value_or(""), "{}");
    EXPECT_EQ(fileMode(victim), 0644u);
  }
}

// Bad input refused before any command, or after the interface commands with nothing to undo.
TEST(DarwinNet, BadInputIsRefused) {
  struct Case {
    std::string iface, address, endpoint, error;
    std::vector<std::string> ran;
  };
  // The endpoint is parsed only after the interface has its address and MTU, whereas a bad address
  // or interface name is refused before the first command.
  const std::vector<std::string> ifconfigOnly = {"ifconfig utun4 inet 10.64.0.2 10.64.0.2 alias",
                                                 "ifconfig utun4 mtu 1380 up"};
  // A prefix is required and may not exceed 32 for IPv4. An IPv6 endpoint needs brackets, since
  // "2001:db8::1:51820" does not show where the port begins. An interface name starting with a
  // dash would be taken for an option, and the newline is escaped so that the message stays on one
  // line.
  const std::vector<Case> cases = {
      {"utun4", "10.64.0.2", "203.0.113.7:51820", "adresse CIDR invalide : \"10.64.0.2\"", {}},
      {"utun4", "10.64.0.2/33", "203.0.113.7:51820", "adresse CIDR invalide : \"10.64.0.2/33\"", {}},
      {"utun4", "tunnel/24", "203.0.113.7:51820", "adresse CIDR invalide : \"tunnel/24\"", {}},
      {"utun4", "10.64.0.2/32", "203.0.113.7", "adresse \"203.0.113.7\" : port manquant", ifconfigOnly},
      {"utun4", "10.64.0.2/32", "2001:db8::1:51820", "adresse \"2001:db8::1:51820\" : trop de ':'", ifconfigOnly},
      {"utun4 up", "10.64.0.2/32", "203.0.113.7:51820", "nom d'interface invalide : \"utun4 up\"", {}},
      {"utun4\n", "10.64.0.2/32", "203.0.113.7:51820", "nom d'interface invalide : \"utun4\\n\"", {}},
      {"-d", "10.64.0.2/32", "203.0.113.7:51820", "nom d'interface invalide : \"-d\"", {}},
      {"", "10.64.0.2/32", "203.0.113.7:51820", "nom d'interface invalide : \"\"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    FakeMac mac;
    Config cfg = fullConfig();
    cfg.address = c.address;
    cfg.endpoint = c.endpoint;
    auto res = mac.net().apply(bg, c.iface, cfg);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().text(), c.error);
    EXPECT_THAT(mac.runner.lines(), ElementsAreArray(c.ran));
  }
}

TEST(DarwinNet, IPv6EndpointAndAddressInCanonicalForm) {
  FakeMac mac;
  Config cfg;
  cfg.address = "10.064.0.2/32";  // not an address: leading zeros are refused
  EXPECT_FALSE(mac.net().apply(bg, "utun4", cfg));

  // Tools get the shortest form of an address: "fd00:0:0::0002/128" becomes fd00::2, and the
  // endpoint loses its brackets and port.
  cfg.address = "fd00:0:0::0002/128";
  cfg.endpoint = "[2001:db8::7]:51820";
  auto restore = mac.net().apply(bg, "utun4", cfg);
  ASSERT_TRUE(restore) << restore.error().text();
  // The record was not cleared after the refused address above, so this also shows that the
  // refusal ran nothing. Without an MTU and allowed networks, those commands are left out.
  EXPECT_THAT(mac.runner.lines(),
              ElementsAre("ifconfig utun4 inet fd00::2 fd00::2 alias", "route -n get default",
                          "route -n add -host 2001:db8::7 192.168.1.1", "networksetup -listallnetworkservices"));
  mac.runner.clear();
  ASSERT_TRUE((*restore)());
  EXPECT_THAT(mac.runner.lines(), ElementsAre("route -n delete -host 2001:db8::7"));
}

// What the tools may answer, and what Apply makes of it.
TEST(DarwinNet, OddToolOutput) {
  struct Case {
    std::string name;
    std::function<void(FakeMac&, Config&)> setup;
    std::vector<std::string> tail;  // commands after the host route's "add" (Apply, then restore)
    std::string error;              // when Apply fails
  };
  const std::string addHost = "route -n add -host 203.0.113.7 192.168.1.1";
  const std::string list = "networksetup -listallnetworkservices";
  // Names are trimmed before the star is looked for, so "  *USB" counts as disabled. Having no
  // enabled service is no error: apply succeeds with just the host route to undo.
  const std::vector<Case> cases = {
      {"no services: nothing to protect, the host route still put back",
       [](FakeMac& m, Config&) { m.out["networksetup -listallnetworkservices"] = "An asterisk (*) denotes ...\n"; },
       {addHost, list, kDelHost}},
      {"only disabled services",
       [](FakeMac& m, Config&) { m.out["networksetup -listallnetworkservices"] = "notice\n*Wi-Fi\n  *USB\n\n"; },
       {addHost, list, kDelHost}},
      {"empty server list reads as none",
       [](FakeMac& m, Config& c) {
         m.out["networksetup -listallnetworkservices"] = "notice\n  Wi-Fi  \n";
         // Only blank lines: the service is saved as having no servers, hence the "Empty" in its
         // undo.
         m.out["networksetup -getdnsservers Wi-Fi"] = "\n  \n";
         c.blockIPv6 = false;
       },
       {addHost, list, "networksetup -getdnsservers Wi-Fi", "networksetup -setdnsservers Wi-Fi 10.64.0.1 fd00::1",
        "networksetup -setdnsservers Wi-Fi Empty", kDelHost}},
      {"unreadable servers: that service is left alone, the others protected",
       [](FakeMac& m, Config& c) {
         // Servers that cannot be read could not be put back, so they are not overwritten either.
         m.failing.insert("networksetup -getdnsservers Wi-Fi");
         c.blockIPv6 = false;
       },
       {addHost, list, "networksetup -getdnsservers Wi-Fi", "networksetup -getdnsservers USB 10/100 LAN",
        "networksetup -setdnsservers USB 10/100 LAN 10.64.0.1 fd00::1", kDnsUsb, kDelHost}},
      {"DNS protection without servers runs no DNS command",
       [](FakeMac&, Config& c) {
         // Not even the reads run, as there is nothing to set in their place.
         c.dns.clear();
         c.blockIPv6 = false;
       },
       {addHost, list, kDelHost}},
      {"neither flag: the services are still listed",
       [](FakeMac&, Config& c) { c.blockIPv6 = c.dnsProtection = false; },
       {addHost, list, kDelHost}},
      {"neither flag, listing fails", [](FakeMac& m, Config& c) {
         // The listing is not tied to the flags: its failure ends apply and undoes the host route
         // even when no service would be touched.
         c.blockIPv6 = c.dnsProtection = false;
         m.failing.insert("networksetup -listallnetworkservices");
       },
       {addHost, list, kDelHost}, "networksetup -listallnetworkservices : exit status 1 : boom"},
      {"no gateway line", [](FakeMac& m, Config&) { m.out["route -n get default"] = "route to: default\ninterface: en0\n"; },
       {}, "passerelle par défaut introuvable"},
      {"gateway line with spaces",
       [](FakeMac& m, Config& c) {
         m.out["route -n get default"] = "  gateway:    10.0.0.1   \n";
         c.blockIPv6 = c.dnsProtection = false;
       },
       {"route -n add -host 203.0.113.7 10.0.0.1", list, kDelHost}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMac mac;
    Config cfg = fullConfig();
    // Without networks and with an MTU of 0, which means no mtu command, just the commands that
    // the cases are about remain.
    cfg.allowedIPs.clear();
    cfg.mtu = 0;
    c.setup(mac, cfg);
    auto restore = mac.net().apply(bg, "utun4", cfg);
    // On failure apply has already undone its changes itself, so in both branches the tail ends
    // with the undo commands, if there are any.
    if (restore) {
      EXPECT_EQ(c.error, "");
      ASSERT_TRUE((*restore)());
    } else {
      EXPECT_EQ(restore.error().text(), c.error);
    }
    std::vector<std::string> want = {"ifconfig utun4 inet 10.64.0.2 10.64.0.2 alias", "route -n get default"};
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_THAT(mac.runner.lines(), ElementsAreArray(want));
  }
}

TEST(DarwinNet, SplitDefault) {
  EXPECT_THAT(splitDefault("0.0.0.0/0"), ElementsAre("0.0.0.0/1", "128.0.0.0/1"));
  EXPECT_THAT(splitDefault("::/0"), ElementsAre("::/1", "8000::/1"));
  EXPECT_THAT(splitDefault("10.0.0.0/8"), ElementsAre("10.0.0.0/8"));
  EXPECT_THAT(splitDefault("0.0.0.0/1"), ElementsAre("0.0.0.0/1"));
}

// The tools' own words may come on either stream: the output is both, standard output first.
TEST(DarwinNet, RunCmdErrorNamesTheCommandAndKeepsTheOutput) {
  FakeRunner runner([](const Command&) {
    return RunResult{.stdOut = "  route:", .stdErr = " writing to routing socket: not in table\n", .err = kExit1};
  });
  // The two streams are joined with nothing between them. The output keeps its outer blanks, while
  // the error text drops them.
  auto r = runCmd(runner, "route", {"-n", "get", "default"});
  EXPECT_EQ(r.output, "  route: writing to routing socket: not in table\n");
  EXPECT_EQ(r.err.text(), "route -n get default : exit status 1 : route: writing to routing socket: not in table");
  EXPECT_TRUE(r.err.is(kExit1));
  // defaultGateway runs the same command and passes its error on without adding to it.
  EXPECT_EQ(defaultGateway(runner).error().text(), r.err.text());
}

}  // namespace
}  // namespace tormel::tunnel
