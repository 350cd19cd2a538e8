/*
 * Works out the physical network in use from the text of `networksetup` and `route` plus the
 * system's interface list, and the time zone from TZ or the zone link. SystemProber::network()
 * lists the ports, asks for the default route, lets pickPhysical choose a port and asks for a
 * Wi-Fi name only once that port proves to be Wi-Fi. The parsing and choosing functions take their
 * input as arguments, so they run without the tools. Failures end as unknown or empty values.
 */
#include "relay/probe.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

#include "base/strings.h"

namespace tormel::relay {

namespace {

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

const Network unknownNetwork{"unknown", "", ""};

}  // namespace

IfaceStates ifaceStatesFrom(const struct ifaddrs* list) {
  IfaceStates states;
  for (const struct ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    // Creates the entry even when no address follows, and merges the several entries of one
    // interface. The ipv4 flag is only ever set, so a later IPv6 or link-local entry cannot clear
    // it.
    auto& st = states[a->ifa_name];
    // Flags are per interface; every entry of the same interface carries them.
    st.up = (a->ifa_flags & IFF_UP) && !(a->ifa_flags & IFF_LOOPBACK);
    if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      const uint32_t ip = ntohl(sin->sin_addr.s_addr);
      if ((ip >> 16) != 0xA9FE) st.ipv4 = true;  // 169.254.0.0/16 is link-local
    }
  }
  return states;
}

IfaceStates ifaceStates() {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  IfaceStates states = ifaceStatesFrom(list);
  freeifaddrs(list);
  return states;
}

std::vector<HardwarePort> parseHardwarePorts(std::string_view out) {
  std::vector<HardwarePort> ports;
  size_t pos = 0;
  // A pos equal to the size still gives a valid, empty last block; substr throws only beyond that.
  while (pos <= out.size()) {
    size_t end = out.find("\n\n", pos);
    std::string_view block = out.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    HardwarePort p;
    for (const auto& line : split(block, '\n')) {
      std::string_view l = line;
      if (startsWith(l, "Hardware Port:")) p.port = std::string(trimSpace(l.substr(14)));
      else if (startsWith(l, "Device:")) p.device = std::string(trimSpace(l.substr(7)));
    }
    // Drops blocks lacking either value, such as the VLAN heading that closes the listing.
    if (!p.port.empty() && !p.device.empty()) ports.push_back(std::move(p));
    if (end == std::string_view::npos) break;
    pos = end + 2;
  }
  return ports;
}

std::string parseDefaultInterface(std::string_view out) {
  for (const auto& line : split(out, '\n')) {
    std::string_view l = trimSpace(line);
    if (startsWith(l, "interface:")) return std::string(trimSpace(l.substr(10)));
  }
  return "";
}

bool isTunnelInterface(std::string_view name) {
  return startsWith(name, "utun") || startsWith(name, "ipsec") || startsWith(name, "ppp");
}

std::string portKind(std::string_view port) {
  if (contains(port, "Wi-Fi") || contains(port, "AirPort")) return "wifi";
  if (contains(port, "Ethernet") || contains(port, "LAN")) return "ethernet";
  if (contains(port, "iPhone") || contains(port, "Bluetooth") || contains(port, "Cellular")) return "cellular";
  return "unknown";
}

Picked pickPhysical(const std::string& defaultInterface, const std::vector<HardwarePort>& ports,
                    const IfaceStates& states) {
  if (!defaultInterface.empty() && !isTunnelInterface(defaultInterface)) {
    // The default route is on a physical interface: that one or nothing.
    for (const auto& p : ports)
      if (p.device == defaultInterface) return {p.port, p.device, true};
    // No fallback here, even if another port is usable: traffic leaves through an interface that
    // the port list does not name.
    return {};
  }
  // No default route, or a tunnel holds it: the first usable Wi-Fi or Ethernet port.
  for (const auto& p : ports) {
    // Cellular ports are passed over in this search; they are reported only when they hold the
    // default route themselves.
    const std::string kind = portKind(p.port);
    if (kind != "wifi" && kind != "ethernet") continue;
    auto it = states.find(p.device);
    if (it != states.end() && it->second.up && it->second.ipv4) return {p.port, p.device, true};
  }
  return {};
}

Result<std::string> SystemProber::runOutput(const std::string& program, std::vector<std::string> args) {
  Command cmd{program, std::move(args)};
  cmd.timeout = commandTimeout;
  RunResult r = runner_.run(Context::background(), cmd);
  if (r.err) return fail(r.err);
  // Standard output alone: a warning on standard error must not pass for a network's name.
  return std::move(r.stdOut);
}

std::string SystemProber::wifiName(const std::string& device) {
  auto out = runOutput("networksetup", {"-getairportnetwork", device});
  if (!out) return "";
  // "Current Wi-Fi Network: Name"; a name may itself hold ": ".
  size_t i = out->find(": ");
  // The "not associated" sentence has no ": ", so it gives an empty name.
  if (i == std::string::npos) return "";
  return std::string(trimSpace(std::string_view(*out).substr(i + 2)));
}

Network SystemProber::network() {
  auto ports = runOutput("networksetup", {"-listallhardwareports"});
  if (!ports) return unknownNetwork;
  std::string defaultInterface;
  // A failed route command leaves the name empty, which pickPhysical treats like a tunnel.
  if (auto route = runOutput("route", {"-n", "get", "default"})) defaultInterface = parseDefaultInterface(*route);
  Picked picked = pickPhysical(defaultInterface, parseHardwarePorts(*ports), states_ ? states_() : IfaceStates{});
  if (!picked.found) return unknownNetwork;
  const std::string kind = portKind(picked.port);
  if (kind == "wifi") return {kind, wifiName(picked.device), picked.device};
  if (kind == "ethernet" || kind == "cellular") return {kind, "", picked.device};
  // A picked port of unknown kind, such as a bridge, loses its device name too.
  return unknownNetwork;
}

std::string timezoneFrom(std::string_view tz, const std::string& localtimeLink) {
  if (!tz.empty()) return std::string(tz.starts_with(':') ? tz.substr(1) : tz);
  std::array<char, 4096> buf{};
  ssize_t n = readlink(localtimeLink.c_str(), buf.data(), buf.size());
  // readlink returns -1 for a missing path or a regular file, and adds no terminator. A full
  // buffer may mean a cut-off target, so it is refused.
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return "";
  std::string_view target(buf.data(), static_cast<size_t>(n));
  size_t i = target.find("zoneinfo/");
  if (i == std::string_view::npos) return "";
  return std::string(target.substr(i + 9));
}

std::string LocalTimezone() {
  const char* tz = std::getenv("TZ");
  return timezoneFrom(tz ? tz : "", "/etc/localtime");
}

std::string CountryForTimezone(const std::string& tz, const std::vector<backend::Country>& countries) {
  // Without this, an empty zone would match the first country that has none.
  if (tz.empty()) return "";
  for (const auto& c : countries)
    if (c.timezone == tz) return c.code;
  return "";
}

}  // namespace tormel::relay
