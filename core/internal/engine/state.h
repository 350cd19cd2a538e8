/*
 * Defines what the engine shows to the outside: State, the smaller records it is made of, and
 * Event, which carries encoded data to subscribers. A record is followed by a wireFields overload
 * that pairs JSON names with its members. To change something behind a Ref, make a new value, pass
 * it to share() and store the result; copies taken earlier go on pointing to the old value.
 */
#pragma once
// The engine's public snapshot and the views it serves. Records the state refers to are shared and
// never changed once in place: a change puts a new record there, so copies of the state are cheap.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/records.h"
#include "base/json.h"

namespace tormel::engine {

// Null means that there is no such record, as with user after a sign-out, so test it before
// reading through it. The const keeps a holder from changing a value that others see.
template <class T>
using Ref = std::shared_ptr<const T>;
// Takes the value and moves it in, so a temporary such as share(w.take()) is not copied.
template <class T>
Ref<T> share(T v) {
  return std::make_shared<const T>(std::move(v));
}

// The view of one country (the service's Country without its time zone, availability always set).
struct CountryInfo {
  std::string code, name, city, source, availability;
  bool ready = false;
  int64_t latencyMs = 0;
  bool premium = false;
  bool available = false;
  std::vector<std::string> modes;  // omitted when empty
  // Compares the members one by one, so a new member joins the comparison by itself.
  bool operator==(const CountryInfo&) const = default;
};
// The unnamed argument is a tag that selects the overload, so no object is needed to get the list.
// Its template argument brings this namespace into the lookup, which lets an unqualified call from
// json code find the function. The tuple holds names and member pointers, not values.
inline constexpr auto wireFields(json::Of<CountryInfo>) {
  return std::tuple{json::field("code", &CountryInfo::code), json::field("name", &CountryInfo::name),
                    json::field("city", &CountryInfo::city), json::field("source", &CountryInfo::source),
                    json::field("availability", &CountryInfo::availability),
                    json::field("ready", &CountryInfo::ready), json::field("latencyMs", &CountryInfo::latencyMs),
                    json::field("premium", &CountryInfo::premium), json::field("available", &CountryInfo::available),
                    json::omitEmpty("modes", &CountryInfo::modes)};
}

struct GatewayInfo {
  std::string id, city, version, measurement, publishedAt, sourceUrl;
  bool attested = false;
  bool operator==(const GatewayInfo&) const = default;
};
inline constexpr auto wireFields(json::Of<GatewayInfo>) {
  return std::tuple{json::field("id", &GatewayInfo::id), json::field("city", &GatewayInfo::city),
                    json::field("version", &GatewayInfo::version),
                    json::field("measurement", &GatewayInfo::measurement),
                    json::field("publishedAt", &GatewayInfo::publishedAt),
                    json::field("sourceUrl", &GatewayInfo::sourceUrl),
                    json::field("attested", &GatewayInfo::attested)};
}

struct Stats {
  uint64_t rxBytes = 0;
  uint64_t txBytes = 0;
  int64_t latencyMs = 0;
  bool operator==(const Stats&) const = default;
};
inline constexpr auto wireFields(json::Of<Stats>) {
  return std::tuple{json::field("rxBytes", &Stats::rxBytes), json::field("txBytes", &Stats::txBytes),
                    json::field("latencyMs", &Stats::latencyMs)};
}

struct ProxyInfo {
  // A default-made record names the loopback address, with port 0 until one is set.
  std::string host = "127.0.0.1";
  int64_t port = 0;
};
inline constexpr auto wireFields(json::Of<ProxyInfo>) {
  return std::tuple{json::field("host", &ProxyInfo::host), json::field("port", &ProxyInfo::port)};
}

// enabled follows the killSwitch setting and active is reported apart from it; after a patch turns
// the setting off, both read false.
struct KillSwitchState {
  bool enabled = false;
  bool active = false;
};
inline constexpr auto wireFields(json::Of<KillSwitchState>) {
  return std::tuple{json::field("enabled", &KillSwitchState::enabled),
                    json::field("active", &KillSwitchState::active)};
}

struct ErrInfo {
  std::string code;
  std::string message;
};
inline constexpr auto wireFields(json::Of<ErrInfo>) {
  return std::tuple{json::field("code", &ErrInfo::code), json::field("message", &ErrInfo::message)};
}

struct Offline {
  int64_t attempt = 0;
  int64_t retryInSeconds = 0;
};
inline constexpr auto wireFields(json::Of<Offline>) {
  return std::tuple{json::field("attempt", &Offline::attempt),
                    json::field("retryInSeconds", &Offline::retryInSeconds)};
}

struct Preparing {
  // Held by value, so this record does not depend on State::country.
  CountryInfo country;
  std::optional<std::vector<backend::Step>> steps;  // null only as the service sent it after a failure
  int64_t etaSeconds = 0;
  bool failed = false;
  std::vector<CountryInfo> alternatives;  // [] rather than null while not failed
};
inline constexpr auto wireFields(json::Of<Preparing>) {
  return std::tuple{json::field("country", &Preparing::country), json::field("steps", &Preparing::steps),
                    json::field("etaSeconds", &Preparing::etaSeconds), json::field("failed", &Preparing::failed),
                    json::field("alternatives", &Preparing::alternatives)};
}

struct Blocked {
  std::string gatewayId, gatewayCity, measurement, version, reason;
};
inline constexpr auto wireFields(json::Of<Blocked>) {
  return std::tuple{json::field("gatewayId", &Blocked::gatewayId), json::field("gatewayCity", &Blocked::gatewayCity),
                    json::field("measurement", &Blocked::measurement), json::field("version", &Blocked::version),
                    json::field("reason", &Blocked::reason)};
}

struct SwitchInfo {
  // Both exits are held by value, so they stay readable after State::exit has been replaced.
  backend::Exit from;
  backend::Exit to;
  // Empty when there is no figure, which leaves 0 free to mean zero.
  std::optional<int64_t> tookMs;
  std::optional<int64_t> lostPackets;
  int64_t at = 0;
};
inline constexpr auto wireFields(json::Of<SwitchInfo>) {
  return std::tuple{json::field("from", &SwitchInfo::from), json::field("to", &SwitchInfo::to),
                    json::field("tookMs", &SwitchInfo::tookMs), json::field("lostPackets", &SwitchInfo::lostPackets),
                    json::field("at", &SwitchInfo::at)};
}

struct PublicIP {
  std::string ip, city, isp;
};
inline constexpr auto wireFields(json::Of<PublicIP>) {
  return std::tuple{json::field("ip", &PublicIP::ip), json::field("city", &PublicIP::city),
                    json::field("isp", &PublicIP::isp)};
}

// Copying duplicates the plain members and adds one to the reference count behind a Ref. A reader
// with its own copy keeps a consistent picture while newer records are put in place elsewhere.
struct State {
  // The same text as kSignedOut, declared further down, so change the two together. A default-made
  // State is thus signed out, with its Refs null.
  std::string status = "signedOut";
  std::string mode;
  Ref<ProxyInfo> proxy;
  std::string replaced;
  bool mock = false;
  Ref<backend::User> user;
  std::string deviceId;
  std::string sessionId;
  Ref<CountryInfo> country;
  Ref<GatewayInfo> gateway;
  Ref<backend::Exit> exit;
  // A list behind a Ref is replaced whole; nothing can be appended in place.
  Ref<std::vector<std::string>> route;
  int64_t connectedAt = 0;
  Stats stats;
  Ref<Preparing> preparing;
  Ref<Blocked> blocked;
  Ref<Offline> offline;
  Ref<SwitchInfo> switchInfo;  // JSON "switch"
  KillSwitchState killSwitch;
  Ref<PublicIP> publicIp;
  Ref<ErrInfo> error;
  Ref<std::vector<std::string>> recents;
};
// Lists the members in the order of their declaration. A member added to State does not enter this
// list by itself.
inline constexpr auto wireFields(json::Of<State>) {
  return std::tuple{json::field("status", &State::status), json::field("mode", &State::mode),
                    json::field("proxy", &State::proxy), json::field("replaced", &State::replaced),
                    json::field("mock", &State::mock), json::field("user", &State::user),
                    json::field("deviceId", &State::deviceId), json::field("sessionId", &State::sessionId),
                    json::field("country", &State::country), json::field("gateway", &State::gateway),
                    json::field("exit", &State::exit), json::field("route", &State::route),
                    json::field("connectedAt", &State::connectedAt), json::field("stats", &State::stats),
                    json::field("preparing", &State::preparing), json::field("blocked", &State::blocked),
                    json::field("offline", &State::offline), json::field("switch", &State::switchInfo),
                    json::field("killSwitch", &State::killSwitch), json::field("publicIp", &State::publicIp),
                    json::field("error", &State::error), json::field("recents", &State::recents)};
}

// Status values.
inline constexpr const char* kSignedOut = "signedOut";
// These constants are pointers: == with a std::string status compares the text, but == between two
// of them compares addresses.
inline constexpr const char* kDisconnected = "disconnected";
inline constexpr const char* kPreparing = "preparing";
inline constexpr const char* kConnected = "connected";
inline constexpr const char* kOffline = "offline";
inline constexpr const char* kBlocked = "blocked";

// One published event: its name and its data, already encoded as JSON (encoded once, shared by every
// subscriber).
struct Event {
  std::string name;
  // Null when the data could not be encoded, so check it before reading the text.
  Ref<std::string> data;
  // The publisher's number for it, from 1 in the order of publication; a subscriber's first state
  // carries the number of the last event it reflects.
  uint64_t seq = 0;
};

// Leaves seq at 0, which no published event has, since the publisher counts from 1. The data is
// encoded before the function returns, so later changes to it do not reach the event.
template <class T>
Event makeEvent(std::string name, const T& data) {
  json::Writer w;
  w.value(data);
  // Checked before take(), so that text from a failed encoding is not passed on.
  if (w.failed()) return Event{std::move(name), nullptr};  // not encodable: subscribers skip it
  return Event{std::move(name), share(w.take())};
}

}  // namespace tormel::engine
