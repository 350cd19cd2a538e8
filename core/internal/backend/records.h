#pragma once
// The records the core and the VPN service exchange, in their wire form.
//
// Three kinds of "empty" on the wire:
//  - fields written with fieldOmitEmpty lose their key when the text is empty, the list has no elements,
//    the boolean is false or the optional is absent;
//  - optional records without that rule are std::optional and written null when absent;
//  - lists that must tell "never set" (null) from "set empty" ([]) are std::optional<std::vector<T>>.
// Reading ignores unknown keys; a missing key or a null leaves the field as it was (decode into a fresh
// record to get zero values).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "anchor/anchor.h"
#include "base/json.h"

namespace tormel::backend {

struct DeviceSlots {
  int64_t used = 0;
  int64_t max = 0;
  bool operator==(const DeviceSlots&) const = default;
};

// The signed-in account.
struct User {
  std::string id{};
  std::string email{};
  std::string plan{};
  bool isAdmin = false;
  int64_t credits = 0;
  DeviceSlots devices{};
  std::string renewsAt{};  // omitted when empty
  bool operator==(const User&) const = default;
};

struct Device {
  std::string id{};
  std::string name{};
  std::string platform{};
  std::string lastSeenAt{};
  bool current = false;
  bool operator==(const Device&) const = default;
};

struct DeviceRegistration {
  std::string name{};
  std::string platform{};
  std::string publicKey{};   // X25519 tunnel key, standard base64
  std::string signingKey{};  // Ed25519 key, standard base64
  bool operator==(const DeviceRegistration&) const = default;
};

struct Country {
  std::string code{};
  std::string name{};
  std::string city{};
  std::string source{};        // "server", "relay" or "demand"
  std::string availability{};  // omitted when empty
  bool ready = false;
  int64_t latencyMs = 0;
  bool premium = false;
  bool available = false;
  std::vector<std::string> modes{};  // omitted when empty; empty means every mode
  std::string timezone{};            // omitted when empty
  bool operator==(const Country&) const = default;
};

struct Plan {
  std::string id{};
  std::string label{};
  int64_t priceCents = 0;
  std::string interval{};
  bool recommended = false;
  int64_t maxDevices = 0;
  bool allCountries = false;
  bool operator==(const Plan&) const = default;
};

struct Attestation {
  std::string version{};
  std::string measurement{};
  std::string report{};
  bool registered = false;
  bool operator==(const Attestation&) const = default;
};

struct Gateway {
  std::string id{};
  std::string city{};
  std::string endpoint{};   // "host:port"
  std::string publicKey{};  // standard base64
  Attestation attestation{};
  bool operator==(const Gateway&) const = default;
};

struct TunnelParams {
  std::string address{};  // with prefix length
  std::optional<std::vector<std::string>> dns{};
  std::optional<std::vector<std::string>> allowedIPs{};
  bool operator==(const TunnelParams&) const = default;
};

struct Exit {
  std::string kind{};
  std::string id{};
  std::string city{};
  std::string ip{};
  bool operator==(const Exit&) const = default;
};

// The answer of connect.
struct Connection {
  std::string sessionID{};
  std::string status{};  // "ready" or "provisioning"
  Gateway gateway{};
  TunnelParams tunnel{};
  Exit exit{};
  bool operator==(const Connection&) const = default;
};

// One provisioning step (not the Merkle proof step of package anchor).
struct Step {
  std::string key{};
  std::string state{};
  std::optional<int64_t> ms{};  // omitted when absent
  bool operator==(const Step&) const = default;
};

// The answer of connectStatus.
struct Provisioning {
  std::string status{};  // "provisioning", "ready" or "failed"
  std::optional<std::vector<Step>> steps{};
  int64_t etaSeconds = 0;
  std::vector<std::string> alternatives{};  // omitted when empty
  std::string sessionID{};                  // omitted when empty
  std::optional<Gateway> gateway{};         // omitted when absent
  std::optional<TunnelParams> tunnel{};     // omitted when absent
  std::optional<backend::Exit> exit{};      // omitted when absent
  std::optional<int64_t> switchMs{};        // omitted when absent
  std::optional<int64_t> lostPackets{};     // omitted when absent; a present 0 is written
  bool operator==(const Provisioning&) const = default;
};

struct ReceiptSignatures {
  std::string device{};
  std::string exit{};
  bool operator==(const ReceiptSignatures&) const = default;
};

struct Anchor {
  int64_t block = 0;
  std::string at{};
  std::string root{};
  std::string signature{};
  std::string leaf{};
  std::optional<std::vector<anchor::Step>> proof{};
  bool operator==(const Anchor&) const = default;
};

struct Receipt {
  std::string canonical{};
  std::string hash{};
  ReceiptSignatures signatures{};
  std::optional<backend::Anchor> anchor{};  // written null when absent
  std::string registryKey{};
  bool operator==(const Receipt&) const = default;
};

struct RelayStatus {
  bool enabled = false;
  double capGb = 0;
  double todayGb = 0;
  int64_t peers = 0;
  int64_t signedToday = 0;
  int64_t credits = 0;
  int64_t creditsToday = 0;
  bool operator==(const RelayStatus&) const = default;
};

// The request of setRelay (not the engine's record of the same name).
struct RelayUpdate {
  bool enabled = false;
  double capGb = 0;
  std::string deviceID{};
  bool consent = false;
  bool operator==(const RelayUpdate&) const = default;
};

struct Heartbeat {
  std::string deviceID{};
  std::string network{};
  std::string country{};    // omitted when empty
  bool charging = false;  // omitted when false
  uint64_t bytesUp = 0;
  uint64_t bytesDown = 0;
  bool operator==(const Heartbeat&) const = default;
};

struct RegistryVersion {
  std::string version{};
  std::string publishedAt{};
  std::string measurement{};
  std::string sourceURL{};
  bool current = false;
  bool operator==(const RegistryVersion&) const = default;
};

struct HubInfo {
  std::string endpoint{};
  std::string serverName{};
  std::string token{};
  std::string expiresAt{};
  bool operator==(const HubInfo&) const = default;
};

// Wire form of each record, fields in wire order.
void toJson(json::Writer& w, const DeviceSlots& v);
Status fromJson(const json::Value& j, DeviceSlots& v);
void toJson(json::Writer& w, const User& v);
Status fromJson(const json::Value& j, User& v);
void toJson(json::Writer& w, const Device& v);
Status fromJson(const json::Value& j, Device& v);
void toJson(json::Writer& w, const DeviceRegistration& v);
Status fromJson(const json::Value& j, DeviceRegistration& v);
void toJson(json::Writer& w, const Country& v);
Status fromJson(const json::Value& j, Country& v);
void toJson(json::Writer& w, const Plan& v);
Status fromJson(const json::Value& j, Plan& v);
void toJson(json::Writer& w, const Attestation& v);
Status fromJson(const json::Value& j, Attestation& v);
void toJson(json::Writer& w, const Gateway& v);
Status fromJson(const json::Value& j, Gateway& v);
void toJson(json::Writer& w, const TunnelParams& v);
Status fromJson(const json::Value& j, TunnelParams& v);
void toJson(json::Writer& w, const Exit& v);
Status fromJson(const json::Value& j, Exit& v);
void toJson(json::Writer& w, const Connection& v);
Status fromJson(const json::Value& j, Connection& v);
void toJson(json::Writer& w, const Step& v);
Status fromJson(const json::Value& j, Step& v);
void toJson(json::Writer& w, const Provisioning& v);
Status fromJson(const json::Value& j, Provisioning& v);
void toJson(json::Writer& w, const ReceiptSignatures& v);
Status fromJson(const json::Value& j, ReceiptSignatures& v);
void toJson(json::Writer& w, const Anchor& v);
Status fromJson(const json::Value& j, Anchor& v);
void toJson(json::Writer& w, const Receipt& v);
Status fromJson(const json::Value& j, Receipt& v);
void toJson(json::Writer& w, const RelayStatus& v);
Status fromJson(const json::Value& j, RelayStatus& v);
void toJson(json::Writer& w, const RelayUpdate& v);
Status fromJson(const json::Value& j, RelayUpdate& v);
void toJson(json::Writer& w, const Heartbeat& v);
Status fromJson(const json::Value& j, Heartbeat& v);
void toJson(json::Writer& w, const RegistryVersion& v);
Status fromJson(const json::Value& j, RegistryVersion& v);
void toJson(json::Writer& w, const HubInfo& v);
Status fromJson(const json::Value& j, HubInfo& v);

}  // namespace tormel::backend
