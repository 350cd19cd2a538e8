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

template <class T>
using Ref = std::shared_ptr<const T>;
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
  bool operator==(const CountryInfo&) const = default;
};

struct GatewayInfo {
  std::string id, city, version, measurement, publishedAt, sourceUrl;
  bool attested = false;
  bool operator==(const GatewayInfo&) const = default;
};

struct Stats {
  uint64_t rxBytes = 0;
  uint64_t txBytes = 0;
  int64_t latencyMs = 0;
  bool operator==(const Stats&) const = default;
};

struct ProxyInfo {
  std::string host = "127.0.0.1";
  int64_t port = 0;
};

struct KillSwitchState {
  bool enabled = false;
  bool active = false;
};

struct ErrInfo {
  std::string code;
  std::string message;
};

struct Offline {
  int64_t attempt = 0;
  int64_t retryInSeconds = 0;
};

struct Preparing {
  CountryInfo country;
  std::optional<std::vector<backend::Step>> steps;  // null only as the service sent it after a failure
  int64_t etaSeconds = 0;
  bool failed = false;
  std::vector<CountryInfo> alternatives;  // [] rather than null while not failed
};

struct Blocked {
  std::string gatewayId, gatewayCity, measurement, version, reason;
};

struct SwitchInfo {
  backend::Exit from;
  backend::Exit to;
  std::optional<int64_t> tookMs;
  std::optional<int64_t> lostPackets;
  int64_t at = 0;
};

struct PublicIP {
  std::string ip, city, isp;
};

struct State {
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

// Status values.
inline constexpr const char* kSignedOut = "signedOut";
inline constexpr const char* kDisconnected = "disconnected";
inline constexpr const char* kPreparing = "preparing";
inline constexpr const char* kConnected = "connected";
inline constexpr const char* kOffline = "offline";
inline constexpr const char* kBlocked = "blocked";

// One published event: its name and its data, already encoded as JSON (encoded once, shared by every
// subscriber).
struct Event {
  std::string name;
  Ref<std::string> data;
};

template <class T>
Event makeEvent(std::string name, const T& data) {
  json::Writer w;
  w.value(data);
  if (w.failed()) return Event{std::move(name), nullptr};  // not encodable: subscribers skip it
  return Event{std::move(name), share(w.take())};
}

void toJson(json::Writer& w, const CountryInfo& v);
void toJson(json::Writer& w, const GatewayInfo& v);
void toJson(json::Writer& w, const Stats& v);
void toJson(json::Writer& w, const ProxyInfo& v);
void toJson(json::Writer& w, const KillSwitchState& v);
void toJson(json::Writer& w, const ErrInfo& v);
void toJson(json::Writer& w, const Offline& v);
void toJson(json::Writer& w, const Preparing& v);
void toJson(json::Writer& w, const Blocked& v);
void toJson(json::Writer& w, const SwitchInfo& v);
void toJson(json::Writer& w, const PublicIP& v);
void toJson(json::Writer& w, const State& v);

// Reading back, for the last-session file and tests.
Status fromJson(const json::Value& j, CountryInfo& v);
Status fromJson(const json::Value& j, GatewayInfo& v);

}  // namespace tormel::engine
