#pragma once
// Which physical network the machine uses right now (its kind, the Wi-Fi name, the interface), and the
// machine's time zone with the country it points to. The relay shares bandwidth only over Wi-Fi or
// Ethernet and tells the service both facts.
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "backend/records.h"
#include "base/json.h"
#include "base/runner.h"

struct ifaddrs;

namespace tormel::relay {

struct Network {
  std::string kind{};       // "wifi", "ethernet", "cellular" or "unknown"
  std::string name{};       // the Wi-Fi network's name when known; else empty
  std::string interface{};  // system name (en0); empty for "unknown"; never serialised
  bool operator==(const Network&) const = default;
};

// The interface stays out of the wire form.
inline constexpr auto wireFields(json::Of<Network>) {
  return std::tuple{json::field("kind", &Network::kind), json::field("name", &Network::name)};
}

// Never fails: what cannot be found reads as kind "unknown" or an empty name.
class Prober {
 public:
  virtual ~Prober() = default;
  virtual Network network() = 0;
};

// One block of `networksetup -listallhardwareports`.
struct HardwarePort {
  std::string port;    // display name ("Wi-Fi")
  std::string device;  // interface name ("en0")
  bool operator==(const HardwarePort&) const = default;
};

struct IfaceState {
  bool up = false;    // up and not a loopback
  bool ipv4 = false;  // holds an IPv4 address outside 169.254.0.0/16
  bool operator==(const IfaceState&) const = default;
};
using IfaceStates = std::map<std::string, IfaceState>;

// The system's interface list; empty when it cannot be read.
IfaceStates ifaceStates();
// The same from a getifaddrs list.
IfaceStates ifaceStatesFrom(const struct ifaddrs* list);

std::vector<HardwarePort> parseHardwarePorts(std::string_view out);
std::string parseDefaultInterface(std::string_view out);
bool isTunnelInterface(std::string_view name);
// "wifi", "ethernet", "cellular" or "unknown" from a hardware port's display name.
std::string portKind(std::string_view port);

struct Picked {
  std::string port;
  std::string device;
  bool found = false;
};
Picked pickPhysical(const std::string& defaultInterface, const std::vector<HardwarePort>& ports,
                    const IfaceStates& states);

// Finds the network with the macOS tools, each run with a 20 s limit so that one hung tool cannot
// freeze the relay loop or a snapshot taken for the API.
class SystemProber final : public Prober {
 public:
  using StatesFunc = std::function<IfaceStates()>;
  static constexpr std::chrono::seconds commandTimeout{20};

  explicit SystemProber(Runner& runner = execRunner(), StatesFunc states = ifaceStates)
      : runner_(runner), states_(std::move(states)) {}
  Network network() override;
  // The Wi-Fi network the device is associated with; empty when unknown.
  std::string wifiName(const std::string& device);

 private:
  Result<std::string> runOutput(const std::string& program, std::vector<std::string> args);
  Runner& runner_;
  StatesFunc states_;
};

// Answers the same network every time (the simulated system).
class FixedProber final : public Prober {
 public:
  explicit FixedProber(Network n) : n(std::move(n)) {}
  Network network() override { return n; }
  const Network n;
};

// The machine's IANA time-zone name, or empty.
std::string LocalTimezone();
// The same rules from a TZ value and the path of the zone link ("/etc/localtime").
std::string timezoneFrom(std::string_view tz, const std::string& localtimeLink);

// The code of the first country whose time zone is exactly tz; empty for an empty tz or no match.
std::string CountryForTimezone(const std::string& tz, const std::vector<backend::Country>& countries);

}  // namespace tormel::relay
