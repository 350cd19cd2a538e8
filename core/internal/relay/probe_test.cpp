/*
 * Exercises the parsers, the port choice and the time-zone rules with fixed text, hand-built
 * interface lists and temporary symlinks. SystemProber runs against a FakeRunner that answers by
 * command line, so both the resulting Network and the commands issued can be checked. The tables
 * share the port listing and route output below, and expected devices such as en0 and en5 refer to
 * that listing. Two tests also touch the host: one reads its real interfaces, the other changes TZ
 * and puts it back.
 */
#include "relay/probe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "base/fake_runner.h"
#include "base/temp_dir.h"

namespace tormel::relay {
namespace {

// `networksetup -listallhardwareports` on a MacBook with a USB Ethernet adapter, a tethered iPhone
// and a Bluetooth PAN; it opens with an empty line and ends with the VLAN heading.
constexpr const char* kPorts = R"(
Hardware Port: Ethernet
Device: en5
Ethernet Address: 00:e0:4c:68:01:2a

Hardware Port: Wi-Fi
Device: en0
Ethernet Address: a4:83:e7:12:34:56

Hardware Port: Thunderbolt Bridge
Device: bridge0
Ethernet Address: 36:a2:1b:c0:7e:00

Hardware Port: iPhone USB
Device: en8
Ethernet Address: 5a:4f:2b:9c:11:04

Hardware Port: Bluetooth PAN
Device: en9
Ethernet Address: a4:83:e7:12:34:57

VLAN Configurations
===================
)";

// `route -n get default` with the default route on en0, and while a VPN holds it on utun3.
constexpr const char* kRouteEn0 = R"(   route to: default
destination: default
       mask: default
    gateway: 192.168.1.1
  interface: en0
      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING,GLOBAL>
 recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire
       0         0         0         0         0         0      1500         0
)";

// Replaces the first "en0", which in the sample occurs only on the interface line, so the rest of
// the output stays as it was.
std::string routeOn(const std::string& iface) {
  std::string s = kRouteEn0;
  return s.replace(s.find("en0"), 3, iface);
}

// The sample's opening newline gives the first block an empty line that matches neither prefix,
// and its VLAN block has no port or device. Five ports therefore come out, in listing order, which
// pickPhysical later relies on.
TEST(Probe, ParseHardwarePorts) {
  EXPECT_EQ(parseHardwarePorts(kPorts), (std::vector<HardwarePort>{{"Ethernet", "en5"},
                                                                    {"Wi-Fi", "en0"},
                                                                    {"Thunderbolt Bridge", "bridge0"},
                                                                    {"iPhone USB", "en8"},
                                                                    {"Bluetooth PAN", "en9"}}));
  // A block without a device is skipped, values are trimmed, a later line overrides an earlier one,
  // and a block that does not start with its port line still counts.
  EXPECT_EQ(parseHardwarePorts("Hardware Port: Wi-Fi\n\n"
                               "Ethernet Address: 00:11\nDevice:   en3  \nHardware Port: USB LAN\n"
                               "Device: en4\n\nDevice: en6"),
            (std::vector<HardwarePort>{{"USB LAN", "en4"}}));
  // The loop still runs once on empty input, over an empty block that yields no port.
  EXPECT_TRUE(parseHardwarePorts("").empty());
  // Only a blank line splits blocks: two ports without one between them make one block.
  EXPECT_EQ(parseHardwarePorts("Hardware Port: Wi-Fi\nDevice: en0\nHardware Port: Ethernet\nDevice: en1\n"),
            (std::vector<HardwarePort>{{"Ethernet", "en1"}}));
}

TEST(Probe, ParseDefaultInterface) {
  EXPECT_EQ(parseDefaultInterface(kRouteEn0), "en0");
  EXPECT_EQ(parseDefaultInterface(routeOn("utun3")), "utun3");
  // The error text has colons but no line starting with "interface:", so it reads as no default
  // route.
  EXPECT_EQ(parseDefaultInterface("route: writing to routing socket: not in table\n"), "");
  // The first match wins here, unlike in parseHardwarePorts, where a later line of the block
  // overrides.
  EXPECT_EQ(parseDefaultInterface("interface: en1\ninterface: en2\n"), "en1");
  // Each line is trimmed before the prefix test and the value again after it, which removes the
  // indent, the tab and the carriage return.
  EXPECT_EQ(parseDefaultInterface("  interface:\ten4 \r\n"), "en4");
}

TEST(Probe, PortKind) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"Wi-Fi", "wifi"},
      {"AirPort", "wifi"},
      {"Ethernet", "ethernet"},
      {"Thunderbolt Ethernet Slot 1", "ethernet"},
      {"USB 10/100/1000 LAN", "ethernet"},
      {"iPhone USB", "cellular"},
      {"Bluetooth PAN", "cellular"},
      {"Cellular Modem", "cellular"},
      {"Thunderbolt Bridge", "unknown"},
      {"wi-fi", "unknown"},  // the tests are case-sensitive
      {"", "unknown"},
  };
  for (const auto& [port, kind] : cases) EXPECT_EQ(portKind(port), kind) << port;
}

TEST(Probe, TunnelInterfaces) {
  for (const char* n : {"utun0", "utun3", "ipsec0", "ppp0"}) EXPECT_TRUE(isTunnelInterface(n)) << n;
  // Prefixes count only at the very start, so "xutun1" is no tunnel, and an empty name matches
  // none of them.
  for (const char* n : {"en0", "bridge0", "", "tun0", "xutun1"}) EXPECT_FALSE(isTunnelInterface(n)) << n;
}

// One fake interface list entry; the storage lives in the test.
struct FakeIf {
  std::string name;
  unsigned flags;
  std::optional<std::string> ipv4;  // else an IPv6 address, or no address with noAddr
  bool noAddr = false;
};

// Builds a linked list by hand in the shape getifaddrs returns, to cover entries that a real host
// may not have: no address at all, link-local only, or IPv6 ahead of IPv4.
TEST(Probe, InterfaceStatesFromTheSystemList) {
  const std::vector<FakeIf> fakes = {
      {"lo0", IFF_UP | IFF_LOOPBACK, "127.0.0.1"},
      {"en0", IFF_UP | IFF_RUNNING, std::nullopt},  // IPv6 first
      {"en0", IFF_UP | IFF_RUNNING, "192.168.1.20"},
      {"en1", IFF_UP, "169.254.10.2"},
      {"en2", 0, "10.0.0.2"},
      {"en3", IFF_UP, std::nullopt, true},
      {"en4", IFF_UP, "169.255.0.1"},
  };
  // Both vectors get their full size up front because the entries point at one another and into
  // addrs; growing either later would leave those pointers dangling.
  std::vector<ifaddrs> entries(fakes.size());
  std::vector<sockaddr_storage> addrs(fakes.size());
  for (size_t i = 0; i < fakes.size(); ++i) {
    auto& e = entries[i];
    e = {};
    // The cast only satisfies the field's type: ifaceStatesFrom reads the name and copies it into
    // its map key. The string itself stays in fakes.
    e.ifa_name = const_cast<char*>(fakes[i].name.c_str());
    e.ifa_flags = fakes[i].flags;
    e.ifa_next = i + 1 < fakes.size() ? &entries[i + 1] : nullptr;
    // Leaves ifa_addr null, as a real list may, so the null check before the family test is
    // exercised.
    if (fakes[i].noAddr) continue;
    addrs[i] = {};
    if (fakes[i].ipv4) {
      auto* sin = reinterpret_cast<sockaddr_in*>(&addrs[i]);
      sin->sin_family = AF_INET;
      ASSERT_EQ(inet_pton(AF_INET, fakes[i].ipv4->c_str(), &sin->sin_addr), 1);
    } else {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&addrs[i]);
      sin6->sin6_family = AF_INET6;
      ASSERT_EQ(inet_pton(AF_INET6, "fe80::1", &sin6->sin6_addr), 1);
    }
    e.ifa_addr = reinterpret_cast<sockaddr*>(&addrs[i]);
  }
  const IfaceStates want = {
      {"lo0", {false, true}}, {"en0", {true, true}},   {"en1", {true, false}}, {"en2", {false, true}},
      {"en3", {true, false}}, {"en4", {true, true}},
  };
  EXPECT_EQ(ifaceStatesFrom(entries.data()), want);
  EXPECT_TRUE(ifaceStatesFrom(nullptr).empty());

  // The real list always holds the loopback, which never counts as up.
  auto real = ifaceStates();
  // Must come before the lookup below: operator[] would insert a missing "lo" with up false, and
  // the check would then pass without testing anything. "lo" is the loopback's name on Linux.
  ASSERT_TRUE(real.contains("lo"));
  EXPECT_FALSE(real["lo"].up);
}

// One scenario for SystemProber: what each tool prints, the interface states, and the network
// expected. The defaults describe tools that work and an associated Wi-Fi, so most rows spell out
// only the route, the states and the result.
struct ProbeCase {
  const char* name;
  std::optional<std::string> route;  // nullopt: the route command fails
  IfaceStates states;
  Network want;
  std::string airport = "Current Wi-Fi Network: Wi-Fi Maison\n";
  bool airportFails = false;
  std::optional<std::string> ports = kPorts;  // nullopt: the listing fails
};

TEST(Probe, SystemProberChoosesThePhysicalNetwork) {
  // en5 comes first in the port listing but is down here, so the search must move past it to en0.
  const IfaceStates wifiUsable = {{"en5", {false, false}}, {"en0", {true, true}}};
  const IfaceStates ethernetUsable = {{"en5", {true, true}}, {"en0", {true, true}}};
  // Rows with a physical default route pass empty states on purpose: that branch of pickPhysical
  // never consults them. Rows with a tunnel, or with no route, depend on them entirely.
  const std::vector<ProbeCase> cases = {
      {"default route on Wi-Fi", kRouteEn0, {}, {"wifi", "Wi-Fi Maison", "en0"}},
      {"network name holding a colon", kRouteEn0, {}, {"wifi", "Café: 2e étage", "en0"},
       "Current Wi-Fi Network:  Café: 2e étage \n"},
      {"Wi-Fi not associated", kRouteEn0, {}, {"wifi", "", "en0"},
       "You are not associated with an AirPort network.\n"},
      {"Wi-Fi name query fails", kRouteEn0, {}, {"wifi", "", "en0"}, "", true},
      {"default route on Ethernet", routeOn("en5"), {}, {"ethernet", "", "en5"}},
      {"tunnel default, first usable port in list order", routeOn("utun3"), wifiUsable,
       {"wifi", "Wi-Fi Maison", "en0"}},
      {"tunnel default, Ethernet listed first and usable", routeOn("utun3"), ethernetUsable,
       {"ethernet", "", "en5"}},
      {"tunnel default, Wi-Fi only link-local", routeOn("utun3"), {{"en0", {true, false}}}, {"unknown", "", ""}},
      {"ipsec default falls back", routeOn("ipsec0"), wifiUsable, {"wifi", "Wi-Fi Maison", "en0"}},
      {"ppp default falls back", routeOn("ppp0"), wifiUsable, {"wifi", "Wi-Fi Maison", "en0"}},
      {"tunnel default, usable port not in the states", routeOn("utun3"), {}, {"unknown", "", ""}},
      {"tunnel default, only a usable bridge", routeOn("utun3"), {{"bridge0", {true, true}}}, {"unknown", "", ""}},
      {"default interface not listed: no fallback", routeOn("en7"), wifiUsable, {"unknown", "", ""}},
      {"route command fails: fallback", std::nullopt, wifiUsable, {"wifi", "Wi-Fi Maison", "en0"}},
      {"iPhone holds the default route", routeOn("en8"), {}, {"cellular", "", "en8"}},
      {"Bluetooth holds the default route", routeOn("en9"), {}, {"cellular", "", "en9"}},
      {"bridge holds the default route", routeOn("bridge0"), {}, {"unknown", "", ""}},
      {"port listing fails", kRouteEn0, wifiUsable, {"unknown", "", ""}, "", false, std::nullopt},
  };
  // Every tool also warns on standard error, in words that would pass for a port, an interface or a
  // network's name: only standard output is read.
  const std::string warning =
      "Hardware Port: Interface: Device: networksetup[412:9031] Warning: gateway: en9: try later\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A missing output stands for a failed command: the result then carries an error and text on
    // standard error only.
    auto answer = [&](const std::optional<std::string>& out, std::string failure) {
      return out ? RunResult{.stdOut = *out, .stdErr = warning}
                 : RunResult{.stdErr = warning + failure, .err = Error("exit status 1")};
    };
    // Commands are matched by their full line, apart from the device in the name query, so a
    // changed argument falls through to the "unexpected command" error and changes the result.
    FakeRunner runner([&](const Command& cmd) -> RunResult {
      const std::string line = commandLine(cmd);
      if (line == "networksetup -listallhardwareports") return answer(c.ports, "** Error: boom\n");
      if (line == "route -n get default") return answer(c.route, "route: writing to routing socket: not in table\n");
      if (line.starts_with("networksetup -getairportnetwork "))
        return c.airportFails ? RunResult{.err = Error("signal: killed")} : answer(c.airport, "");
      return RunResult{.err = Error("unexpected command " + line)};
    });
    // Injected states keep the host's own interfaces out of the outcome.
    SystemProber p(runner, [&] { return c.states; });
    EXPECT_EQ(p.network(), c.want);

    const auto calls = runner.calls();
    for (const auto& cmd : calls) EXPECT_EQ(cmd.timeout, std::chrono::seconds(20)) << commandLine(cmd);
    // With no port listing, network() returns before asking for the route, so one command is all
    // that may run.
    if (!c.ports) {
      EXPECT_EQ(runner.lines(), std::vector<std::string>{"networksetup -listallhardwareports"});
    } else {
      ASSERT_GE(calls.size(), 2u);
      EXPECT_EQ(runner.lines()[1], "route -n get default");
      // The Wi-Fi name is asked for the chosen device, and only for Wi-Fi.
      if (c.want.kind == "wifi") {
        // Three calls are expected even in the rows where the name query fails or finds no
        // association, since the kind stays "wifi" and only the name is empty.
        ASSERT_EQ(calls.size(), 3u);
        EXPECT_EQ(runner.lines()[2], "networksetup -getairportnetwork " + c.want.interface);
      } else {
        EXPECT_EQ(calls.size(), 2u);
      }
    }
  }
}

TEST(Probe, NetworkWireFormLeavesTheInterfaceOut) {
  const Network n{"wifi", "Wi-Fi Maison", "en0"};
  EXPECT_EQ(json::encode(n), R"({"kind":"wifi","name":"Wi-Fi Maison"})");
  Network back{};
  // The key "Kind" must be accepted despite its capital, and the "interface" key must be ignored
  // because wireFields does not list it; the field then keeps its empty default.
  ASSERT_TRUE(json::decode(R"({"Kind":"ethernet","name":"","interface":"en5"})", back));
  EXPECT_EQ(back, (Network{"ethernet", "", ""}));
}

TEST(Probe, FixedProberAnswersItsNetwork) {
  FixedProber p({"wifi", "Wi-Fi Maison", ""});
  EXPECT_EQ(p.network(), (Network{"wifi", "Wi-Fi Maison", ""}));
  EXPECT_EQ(p.network(), p.n);
}

TEST(Probe, TimezoneFromTZOrTheZoneLink) {
  TempDir dir("relay-tz");
  // The targets need not exist: timezoneFrom reads the text of the link and never opens the file
  // it points to.
  auto link = [&](const std::string& name, const std::string& target) {
    auto p = dir.file(name);
    std::filesystem::create_symlink(target, p);
    return p;
  };
  const std::string debian = link("debian", "/usr/share/zoneinfo/Europe/Paris");
  const std::string macos = link("macos", "/var/db/timezone/zoneinfo/America/Sao_Paulo");
  const std::string twice = link("twice", "/x/zoneinfo/zoneinfo/UTC");
  const std::string other = link("other", "/etc/zones/UTC");
  const std::string regular = dir.file("regular");
  // A regular file makes readlink fail, so its contents do not matter and the zone is empty.
  std::ofstream(regular) << "TZif2";

  struct Case {
    const char* tz;
    std::string linkPath;
    const char* want;
  };
  // A non-empty TZ wins over the link. For "twice" the first "zoneinfo/" is found at index 3, and
  // skipping its 9 characters leaves "zoneinfo/UTC"; "other" has no such part and gives an empty
  // zone.
  const std::vector<Case> cases = {
      {":Europe/Paris", debian, "Europe/Paris"},
      {"Asia/Tokyo", debian, "Asia/Tokyo"},
      {"::UTC", debian, ":UTC"},  // only one leading colon goes
      {"", debian, "Europe/Paris"},
      {"", macos, "America/Sao_Paulo"},
      {"", twice, "zoneinfo/UTC"},
      {"", other, ""},
      {"", regular, ""},
      {"", dir.file("missing"), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(timezoneFrom(c.tz, c.linkPath), c.want) << c.tz << " " << c.linkPath;

  // LocalTimezone reads TZ from the environment.
  const char* saved = std::getenv("TZ");
  // Copies the value, because the pointer from getenv may no longer be valid once setenv has run.
  std::optional<std::string> old = saved ? std::optional<std::string>(saved) : std::nullopt;
  setenv("TZ", ":Europe/Lisbon", 1);
  EXPECT_EQ(LocalTimezone(), "Europe/Lisbon");
  // TZ belongs to the whole process, so later tests would see the change. Unset and empty are kept
  // apart when restoring. The check above is an EXPECT, so a failure there still reaches this
  // step.
  if (old) setenv("TZ", old->c_str(), 1);
  else unsetenv("TZ");
}

TEST(Probe, CountryForTimezone) {
  // The country without a zone comes first so that the lookup of an empty zone would hit it if the
  // early return were lost. FR and MC share a zone to show that list order decides.
  const std::vector<backend::Country> countries = {
      {.code = "XX"},  // no time zone
      {.code = "FR", .timezone = "Europe/Paris"},
      {.code = "MC", .timezone = "Europe/Paris"},
      {.code = "US", .timezone = "America/New_York"},
  };
  EXPECT_EQ(CountryForTimezone("Europe/Paris", countries), "FR");
  EXPECT_EQ(CountryForTimezone("America/New_York", countries), "US");
  EXPECT_EQ(CountryForTimezone("", countries), "");
  // The comparison is exact, so a difference in case alone means no match.
  EXPECT_EQ(CountryForTimezone("europe/paris", countries), "");
  EXPECT_EQ(CountryForTimezone("Asia/Tokyo", countries), "");
  EXPECT_EQ(CountryForTimezone("Europe/Paris", {}), "");
}

}  // namespace
}  // namespace tormel::relay
