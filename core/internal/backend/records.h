/*
 * Defines the records as plain value types and gives each one a constexpr wireFields overload that
 * describes its JSON form. The overload takes a json::Of tag, used only to select the record type,
 * and returns a tuple pairing each key with a pointer to member, so generic code can walk a
 * record's fields without an instance. Tuple order is wire order, and the choice between field and
 * omitEmpty fixes what happens to empty values. Records nest by value or in an optional, which is
 * why inner types are defined before the types that hold them.
 */
#pragma once
// The records the core and the VPN service exchange, each with its field list in wire order.
//
// Three kinds of "empty" on the wire:
//  - fields listed with omitEmpty lose their key when the text is empty, the list has no elements,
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

// Embedded by value in User, so it has to be a complete type before User is defined.
struct DeviceSlots {
  int64_t used = 0;
  int64_t max = 0;
  // Compares member by member, so a newly added member takes part in equality without further
  // work. The wire lists do not follow along: the member must also be added to wireFields here and
  // to toJson and fromJson in records.cpp, and none of those functions checks for one left out.
  bool operator==(const DeviceSlots&) const = default;
};
// The parameter is unnamed because only its type matters, for overload resolution. The return type
// is deduced from the body, so the definition has to stay visible to code that calls it.
inline constexpr auto wireFields(json::Of<DeviceSlots>) {
  return std::tuple{json::field("used", &DeviceSlots::used), json::field("max", &DeviceSlots::max)};
}

// The signed-in account.
struct User {
  std::string id{};
  std::string email{};
  std::string plan{};
  bool isAdmin = false;
  int64_t credits = 0;
  // Always present in the record, so a User that was never filled reports 0 used of 0 and not an
  // unknown state.
  DeviceSlots devices{};
  std::string renewsAt{};  // omitted when empty
  bool operator==(const User&) const = default;
};
// devices is one entry here; the keys inside it, used and max, come from the DeviceSlots list.
// Moving an entry changes the order on the wire, while moving a member in the struct does not.
inline constexpr auto wireFields(json::Of<User>) {
  return std::tuple{json::field("id", &User::id), json::field("email", &User::email),
                    json::field("plan", &User::plan), json::field("isAdmin", &User::isAdmin),
                    json::field("credits", &User::credits), json::field("devices", &User::devices),
                    json::omitEmpty("renewsAt", &User::renewsAt)};
}

struct Device {
  std::string id{};
  std::string name{};
  std::string platform{};
  // Kept as text and not parsed here, so equality compares characters: two spellings of the same
  // moment count as different.
  std::string lastSeenAt{};
  bool current = false;
  bool operator==(const Device&) const = default;
};
inline constexpr auto wireFields(json::Of<Device>) {
  return std::tuple{json::field("id", &Device::id), json::field("name", &Device::name),
                    json::field("platform", &Device::platform), json::field("lastSeenAt", &Device::lastSeenAt),
                    json::field("current", &Device::current)};
}

// Unlike Device, this record has no id, lastSeenAt or current; it carries the two public keys
// instead. None of its keys is omitted, so an unset key text is sent as an empty string.
struct DeviceRegistration {
  std::string name{};
  std::string platform{};
  std::string publicKey{};   // X25519 tunnel key, standard base64
  std::string signingKey{};  // Ed25519 key, standard base64
  bool operator==(const DeviceRegistration&) const = default;
};
inline constexpr auto wireFields(json::Of<DeviceRegistration>) {
  return std::tuple{json::field("name", &DeviceRegistration::name),
                    json::field("platform", &DeviceRegistration::platform),
                    json::field("publicKey", &DeviceRegistration::publicKey),
                    json::field("signingKey", &DeviceRegistration::signingKey)};
}

struct Country {
  std::string code{};
  std::string name{};
  std::string city{};
  std::string source{};        // "server", "relay" or "demand"
  std::string availability{};  // omitted when empty
  // ready and available are separate flags with no rule tying them together here, so code that
  // reads a Country should not derive one from the other.
  bool ready = false;
  int64_t latencyMs = 0;
  bool premium = false;
  bool available = false;
  // Emptiness widens the meaning: taking the last entry out of {"a"} turns "only a" into "every
  // mode". A country without any mode cannot be expressed by this list.
  std::vector<std::string> modes{};  // omitted when empty; empty means every mode
  std::string timezone{};            // omitted when empty
  bool operator==(const Country&) const = default;
};
inline constexpr auto wireFields(json::Of<Country>) {
  return std::tuple{json::field("code", &Country::code), json::field("name", &Country::name),
                    json::field("city", &Country::city), json::field("source", &Country::source),
                    json::omitEmpty("availability", &Country::availability), json::field("ready", &Country::ready),
                    json::field("latencyMs", &Country::latencyMs), json::field("premium", &Country::premium),
                    json::field("available", &Country::available), json::omitEmpty("modes", &Country::modes),
                    json::omitEmpty("timezone", &Country::timezone)};
}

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
inline constexpr auto wireFields(json::Of<Plan>) {
  return std::tuple{json::field("id", &Plan::id), json::field("label", &Plan::label),
                    json::field("priceCents", &Plan::priceCents), json::field("interval", &Plan::interval),
                    json::field("recommended", &Plan::recommended), json::field("maxDevices", &Plan::maxDevices),
                    json::field("allCountries", &Plan::allCountries)};
}

struct Attestation {
  std::string version{};
  std::string measurement{};
  std::string report{};
  bool registered = false;
  bool operator==(const Attestation&) const = default;
};
inline constexpr auto wireFields(json::Of<Attestation>) {
  return std::tuple{json::field("version", &Attestation::version),
                    json::field("measurement", &Attestation::measurement),
                    json::field("report", &Attestation::report), json::field("registered", &Attestation::registered)};
}

struct Gateway {
  std::string id{};
  std::string city{};
  std::string endpoint{};   // "host:port"
  std::string publicKey{};  // standard base64
  // A default Attestation has registered as false, so a Gateway decoded without an attestation key
  // into a fresh record reads as not registered.
  Attestation attestation{};
  bool operator==(const Gateway&) const = default;
};
inline constexpr auto wireFields(json::Of<Gateway>) {
  return std::tuple{json::field("id", &Gateway::id), json::field("city", &Gateway::city),
                    json::field("endpoint", &Gateway::endpoint), json::field("publicKey", &Gateway::publicKey),
                    json::field("attestation", &Gateway::attestation)};
}

struct TunnelParams {
  std::string address{};  // with prefix length
  // Equality keeps the two empty states apart: an unset list and a set list with no elements
  // compare unequal. Test has_value before reading the elements, since dereferencing an unset
  // optional is undefined behaviour.
  std::optional<std::vector<std::string>> dns{};
  std::optional<std::vector<std::string>> allowedIPs{};
  bool operator==(const TunnelParams&) const = default;
};
// json::field and not omitEmpty is what keeps the null form for both lists. With omitEmpty the key
// would vanish for an unset list.
inline constexpr auto wireFields(json::Of<TunnelParams>) {
  return std::tuple{json::field("address", &TunnelParams::address), json::field("dns", &TunnelParams::dns),
                    json::field("allowedIps", &TunnelParams::allowedIPs)};
}

struct Exit {
  std::string kind{};
  std::string id{};
  std::string city{};
  std::string ip{};
  bool operator==(const Exit&) const = default;
};
inline constexpr auto wireFields(json::Of<Exit>) {
  return std::tuple{json::field("kind", &Exit::kind), json::field("id", &Exit::id), json::field("city", &Exit::city),
                    json::field("ip", &Exit::ip)};
}

// The answer of connect.
struct Connection {
  std::string sessionID{};
  std::string status{};  // "ready" or "provisioning"
  // Held by value, unlike the optional of the same name in Provisioning. A Connection therefore
  // cannot show that its gateway, tunnel or exit is missing; look at status before using them, as
  // a default one has an empty endpoint and address.
  Gateway gateway{};
  TunnelParams tunnel{};
  Exit exit{};
  bool operator==(const Connection&) const = default;
};
inline constexpr auto wireFields(json::Of<Connection>) {
  return std::tuple{json::field("sessionId", &Connection::sessionID), json::field("status", &Connection::status),
                    json::field("gateway", &Connection::gateway), json::field("tunnel", &Connection::tunnel),
                    json::field("exit", &Connection::exit)};
}

// One provisioning step (not the Merkle proof step of package anchor).
struct Step {
  std::string key{};
  std::string state{};
  // Optional so that a measured 0 differs from no measurement, both on the wire and in equality.
  std::optional<int64_t> ms{};  // omitted when absent
  bool operator==(const Step&) const = default;
};
inline constexpr auto wireFields(json::Of<Step>) {
  return std::tuple{json::field("key", &Step::key), json::field("state", &Step::state),
                    json::omitEmpty("ms", &Step::ms)};
}

// The answer of connectStatus.
struct Provisioning {
  std::string status{};  // "provisioning", "ready" or "failed"
  // Step here is this namespace's type with key, state and ms. The list can be unset, which is
  // written as null, or set with no elements, which is written as [].
  std::optional<std::vector<Step>> steps{};
  int64_t etaSeconds = 0;
  std::vector<std::string> alternatives{};  // omitted when empty
  std::string sessionID{};                  // omitted when empty
  // These three optionals are independent members: having a gateway does not imply that tunnel or
  // exit is set, so each needs its own check. Copying them into a Connection requires all three,
  // since that record holds them by value.
  std::optional<Gateway> gateway{};         // omitted when absent
  std::optional<TunnelParams> tunnel{};     // omitted when absent
  std::optional<backend::Exit> exit{};      // omitted when absent
  std::optional<int64_t> switchMs{};        // omitted when absent
  std::optional<int64_t> lostPackets{};     // omitted when absent; a present 0 is written
  bool operator==(const Provisioning&) const = default;
};
// Mixes both kinds of entry: status, steps and etaSeconds always have a key, and the seven after
// them appear only when filled. Since omitEmpty tests an optional for presence, switchMs and
// lostPackets keep their key at 0.
inline constexpr auto wireFields(json::Of<Provisioning>) {
  return std::tuple{json::field("status", &Provisioning::status), json::field("steps", &Provisioning::steps),
                    json::field("etaSeconds", &Provisioning::etaSeconds),
                    json::omitEmpty("alternatives", &Provisioning::alternatives),
                    json::omitEmpty("sessionId", &Provisioning::sessionID),
                    json::omitEmpty("gateway", &Provisioning::gateway),
                    json::omitEmpty("tunnel", &Provisioning::tunnel), json::omitEmpty("exit", &Provisioning::exit),
                    json::omitEmpty("switchMs", &Provisioning::switchMs),
                    json::omitEmpty("lostPackets", &Provisioning::lostPackets)};
}

struct ReceiptSignatures {
  std::string device{};
  std::string exit{};
  bool operator==(const ReceiptSignatures&) const = default;
};
inline constexpr auto wireFields(json::Of<ReceiptSignatures>) {
  return std::tuple{json::field("device", &ReceiptSignatures::device), json::field("exit", &ReceiptSignatures::exit)};
}

struct Anchor {
  int64_t block = 0;
  std::string at{};
  std::string root{};
  std::string signature{};
  std::string leaf{};
  // The anchor:: qualifier matters. Plain Step would name the provisioning step defined above,
  // with different members, and the declaration would still compile.
  std::optional<std::vector<anchor::Step>> proof{};
  bool operator==(const Anchor&) const = default;
};
inline constexpr auto wireFields(json::Of<Anchor>) {
  return std::tuple{json::field("block", &Anchor::block), json::field("at", &Anchor::at),
                    json::field("root", &Anchor::root), json::field("signature", &Anchor::signature),
                    json::field("leaf", &Anchor::leaf), json::field("proof", &Anchor::proof)};
}

struct Receipt {
  std::string canonical{};
  std::string hash{};
  ReceiptSignatures signatures{};
  // An unset anchor is a normal state of a receipt, so check it before reading block or proof. Its
  // proof is optional as well, which makes two checks on the way to the proof steps.
  std::optional<backend::Anchor> anchor{};  // written null when absent
  std::string registryKey{};
  bool operator==(const Receipt&) const = default;
};
inline constexpr auto wireFields(json::Of<Receipt>) {
  return std::tuple{json::field("canonical", &Receipt::canonical), json::field("hash", &Receipt::hash),
                    json::field("signatures", &Receipt::signatures), json::field("anchor", &Receipt::anchor),
                    json::field("registryKey", &Receipt::registryKey)};
}

struct RelayStatus {
  bool enabled = false;
  // The two Gb values are doubles while the counters are integers. The defaulted equality compares
  // doubles exactly, so 0.1 + 0.2 does not equal 0.3, and a record holding a NaN is not equal even
  // to itself.
  double capGb = 0;
  double todayGb = 0;
  int64_t peers = 0;
  int64_t signedToday = 0;
  int64_t credits = 0;
  int64_t creditsToday = 0;
  bool operator==(const RelayStatus&) const = default;
};
inline constexpr auto wireFields(json::Of<RelayStatus>) {
  return std::tuple{json::field("enabled", &RelayStatus::enabled), json::field("capGb", &RelayStatus::capGb),
                    json::field("todayGb", &RelayStatus::todayGb), json::field("peers", &RelayStatus::peers),
                    json::field("signedToday", &RelayStatus::signedToday),
                    json::field("credits", &RelayStatus::credits),
                    json::field("creditsToday", &RelayStatus::creditsToday)};
}

// The request of setRelay (not the engine's record of the same name).
struct RelayUpdate {
  // The defaults amount to relay off, a cap of 0 and no consent. As no member is optional, a value
  // the caller forgot to set cannot be told from one chosen on purpose, so fill all four before
  // sending.
  bool enabled = false;
  double capGb = 0;
  std::string deviceID{};
  bool consent = false;
  bool operator==(const RelayUpdate&) const = default;
};
inline constexpr auto wireFields(json::Of<RelayUpdate>) {
  return std::tuple{json::field("enabled", &RelayUpdate::enabled), json::field("capGb", &RelayUpdate::capGb),
                    json::field("deviceId", &RelayUpdate::deviceID), json::field("consent", &RelayUpdate::consent)};
}

struct Heartbeat {
  std::string deviceID{};
  std::string network{};
  std::string country{};    // omitted when empty
  // A false value has no key on the wire, so clearing the flag reaches a reader only if it decodes
  // into a fresh record; one that already holds true stays true.
  bool charging = false;  // omitted when false
  // Unsigned, unlike the other integer members in these records: subtracting a larger count from a
  // smaller one wraps round to a huge number, for example 5 - 7 gives 18446744073709551614.
  // Compare before taking a difference.
  uint64_t bytesUp = 0;
  uint64_t bytesDown = 0;
  bool operator==(const Heartbeat&) const = default;
};
inline constexpr auto wireFields(json::Of<Heartbeat>) {
  return std::tuple{json::field("deviceId", &Heartbeat::deviceID), json::field("network", &Heartbeat::network),
                    json::omitEmpty("country", &Heartbeat::country),
                    json::omitEmpty("charging", &Heartbeat::charging), json::field("bytesUp", &Heartbeat::bytesUp),
                    json::field("bytesDown", &Heartbeat::bytesDown)};
}

struct RegistryVersion {
  std::string version{};
  std::string publishedAt{};
  std::string measurement{};
  std::string sourceURL{};
  bool current = false;
  bool operator==(const RegistryVersion&) const = default;
};
// The key "sourceUrl" differs in case from the member sourceURL, as deviceId and sessionId do from
// theirs. The string is what counts on the wire, so renaming a member leaves the format unchanged.
inline constexpr auto wireFields(json::Of<RegistryVersion>) {
  return std::tuple{json::field("version", &RegistryVersion::version),
                    json::field("publishedAt", &RegistryVersion::publishedAt),
                    json::field("measurement", &RegistryVersion::measurement),
                    json::field("sourceUrl", &RegistryVersion::sourceURL),
                    json::field("current", &RegistryVersion::current)};
}

struct HubInfo {
  std::string endpoint{};
  std::string serverName{};
  std::string token{};
  std::string expiresAt{};
  bool operator==(const HubInfo&) const = default;
};
// All four entries are plain fields, so an unset text is sent as "" and its key stays. expiresAt
// is carried as text, with no check of it made here.
inline constexpr auto wireFields(json::Of<HubInfo>) {
  return std::tuple{json::field("endpoint", &HubInfo::endpoint), json::field("serverName", &HubInfo::serverName),
                    json::field("token", &HubInfo::token), json::field("expiresAt", &HubInfo::expiresAt)};
}

}  // namespace tormel::backend
