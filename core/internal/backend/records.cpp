/*
 * Converts each backend record to a JSON object and back through a pair of free overloads, toJson
 * and fromJson, picked by the record's type. toJson gives the writer a callback that emits the
 * keys in a fixed order; fromJson gives readObject a callback that ties the same keys to the
 * members of v, then returns its Status unchanged. A nested record is named as one field here, and
 * the inner keys of those from this namespace are listed in their own pair. No state is kept
 * between calls. Keys, order and omission repeat the wireFields lists in records.h, so a change
 * belongs in both places.
 */
#include "backend/records.h"

namespace tormel::backend {

using json::Fields;
using json::readObject;

// Both keys are written even at zero: a default record gives {"used":0,"max":0}, in that order.
// The key calls sit inside the callback given to w.object, which captures w and v by reference.
void toJson(json::Writer& w, const DeviceSlots& v) {
  w.object([&] {
    w.field("used", v.used);
    w.field("max", v.max);
  });
}
// Each call on f pairs a key with the member it fills and returns something callable again, which
// is what lets the pairs be chained. The callback itself returns nothing, so the caller learns the
// outcome from the Status that readObject returns.
Status fromJson(const json::Value& j, DeviceSlots& v) {
  return readObject(j, [&](Fields& f) { f("used", v.used)("max", v.max); });
}

void toJson(json::Writer& w, const User& v) {
  w.object([&] {
    w.field("id", v.id);
    w.field("email", v.email);
    w.field("plan", v.plan);
    w.field("isAdmin", v.isAdmin);
    w.field("credits", v.credits);
    w.field("devices", v.devices);
    // An empty renewsAt drops the key. As reading leaves a member alone when its key is missing,
    // decoding such an object into a User that already holds a date keeps the old date.
    w.fieldOmitEmpty("renewsAt", v.renewsAt);
  });
}
// Omission is a rule of writing only: renewsAt is bound by the same kind of call as the other
// keys. A key that was left out therefore comes back as whatever v held before the call, which is
// the empty string for a fresh User.
Status fromJson(const json::Value& j, User& v) {
  return readObject(j, [&](Fields& f) {
    f("id", v.id)("email", v.email)("plan", v.plan)("isAdmin", v.isAdmin)("credits", v.credits)(
        "devices", v.devices)("renewsAt", v.renewsAt);
  });
}

void toJson(json::Writer& w, const Device& v) {
  w.object([&] {
    w.field("id", v.id);
    w.field("name", v.name);
    w.field("platform", v.platform);
    w.field("lastSeenAt", v.lastSeenAt);
    w.field("current", v.current);
  });
}
Status fromJson(const json::Value& j, Device& v) {
  return readObject(j, [&](Fields& f) {
    f("id", v.id)("name", v.name)("platform", v.platform)("lastSeenAt", v.lastSeenAt)("current", v.current);
  });
}

void toJson(json::Writer& w, const DeviceRegistration& v) {
  w.object([&] {
    w.field("name", v.name);
    w.field("platform", v.platform);
    w.field("publicKey", v.publicKey);
    w.field("signingKey", v.signingKey);
  });
}
Status fromJson(const json::Value& j, DeviceRegistration& v) {
  return readObject(j, [&](Fields& f) {
    f("name", v.name)("platform", v.platform)("publicKey", v.publicKey)("signingKey", v.signingKey);
  });
}

void toJson(json::Writer& w, const Country& v) {
  w.object([&] {
    w.field("code", v.code);
    w.field("name", v.name);
    w.field("city", v.city);
    w.field("source", v.source);
    // Three keys of this record can vanish: availability, modes and timezone. The other eight are
    // written whatever their value, so ready, premium and available appear as false and latencyMs
    // as 0.
    w.fieldOmitEmpty("availability", v.availability);
    w.field("ready", v.ready);
    w.field("latencyMs", v.latencyMs);
    w.field("premium", v.premium);
    w.field("available", v.available);
    // Leaving out an empty list loses nothing, since empty already stands for every mode and a
    // fresh Country starts with an empty list.
    w.fieldOmitEmpty("modes", v.modes);
    w.fieldOmitEmpty("timezone", v.timezone);
  });
}
Status fromJson(const json::Value& j, Country& v) {
  return readObject(j, [&](Fields& f) {
    f("code", v.code)("name", v.name)("city", v.city)("source", v.source)("availability", v.availability)(
        "ready", v.ready)("latencyMs", v.latencyMs)("premium", v.premium)("available", v.available)(
        "modes", v.modes)("timezone", v.timezone);
  });
}

void toJson(json::Writer& w, const Plan& v) {
  w.object([&] {
    w.field("id", v.id);
    w.field("label", v.label);
    w.field("priceCents", v.priceCents);
    w.field("interval", v.interval);
    w.field("recommended", v.recommended);
    w.field("maxDevices", v.maxDevices);
    w.field("allCountries", v.allCountries);
  });
}
Status fromJson(const json::Value& j, Plan& v) {
  return readObject(j, [&](Fields& f) {
    f("id", v.id)("label", v.label)("priceCents", v.priceCents)("interval", v.interval)(
        "recommended", v.recommended)("maxDevices", v.maxDevices)("allCountries", v.allCountries);
  });
}

void toJson(json::Writer& w, const Attestation& v) {
  w.object([&] {
    w.field("version", v.version);
    w.field("measurement", v.measurement);
    w.field("report", v.report);
    w.field("registered", v.registered);
  });
}
Status fromJson(const json::Value& j, Attestation& v) {
  return readObject(j, [&](Fields& f) {
    f("version", v.version)("measurement", v.measurement)("report", v.report)("registered", v.registered);
  });
}

void toJson(json::Writer& w, const Gateway& v) {
  w.object([&] {
    w.field("id", v.id);
    w.field("city", v.city);
    w.field("endpoint", v.endpoint);
    w.field("publicKey", v.publicKey);
    // The attestation is held by value, so its object is written even if nobody filled it; it then
    // carries empty texts and registered as false.
    w.field("attestation", v.attestation);
  });
}
Status fromJson(const json::Value& j, Gateway& v) {
  return readObject(j, [&](Fields& f) {
    f("id", v.id)("city", v.city)("endpoint", v.endpoint)("publicKey", v.publicKey)("attestation", v.attestation);
  });
}

void toJson(json::Writer& w, const TunnelParams& v) {
  w.object([&] {
    w.field("address", v.address);
    // dns and allowedIps use the plain field call on optional lists, so three states survive on
    // the wire: an unset list gives null, a set but empty one gives [], and a filled one gives its
    // elements. Switching to fieldOmitEmpty would remove the null.
    w.field("dns", v.dns);
    w.field("allowedIps", v.allowedIPs);
  });
}
Status fromJson(const json::Value& j, TunnelParams& v) {
  // The key is "allowedIps" while the member is allowedIPs. Keys are literals, not derived from
  // member names, so the spelling here has to equal the one in toJson or the value is skipped as
  // an unknown key.
  return readObject(j, [&](Fields& f) { f("address", v.address)("dns", v.dns)("allowedIps", v.allowedIPs); });
}

void toJson(json::Writer& w, const Exit& v) {
  w.object([&] {
    w.field("kind", v.kind);
    w.field("id", v.id);
    w.field("city", v.city);
    w.field("ip", v.ip);
  });
}
Status fromJson(const json::Value& j, Exit& v) {
  return readObject(j, [&](Fields& f) { f("kind", v.kind)("id", v.id)("city", v.city)("ip", v.ip); });
}

void toJson(json::Writer& w, const Connection& v) {
  w.object([&] {
    w.field("sessionId", v.sessionID);
    w.field("status", v.status);
    // gateway, tunnel and exit are written in every case, also while status is "provisioning";
    // unfilled ones go out as objects with default values, not as null.
    w.field("gateway", v.gateway);
    w.field("tunnel", v.tunnel);
    w.field("exit", v.exit);
  });
}
Status fromJson(const json::Value& j, Connection& v) {
  return readObject(j, [&](Fields& f) {
    f("sessionId", v.sessionID)("status", v.status)("gateway", v.gateway)("tunnel", v.tunnel)("exit", v.exit);
  });
}

void toJson(json::Writer& w, const Step& v) {
  w.object([&] {
    w.field("key", v.key);
    w.field("state", v.state);
    // The test is for presence, not for value: a step with ms set to 0 still writes "ms":0, and
    // only an unset ms drops the key.
    w.fieldOmitEmpty("ms", v.ms);
  });
}
Status fromJson(const json::Value& j, Step& v) {
  return readObject(j, [&](Fields& f) { f("key", v.key)("state", v.state)("ms", v.ms); });
}

void toJson(json::Writer& w, const Provisioning& v) {
  w.object([&] {
    w.field("status", v.status);
    // An unset steps list is written as null, while the optional members further down lose their
    // key. A default Provisioning thus gives {"status":"","steps":null,"etaSeconds":0} and nothing
    // more.
    w.field("steps", v.steps);
    w.field("etaSeconds", v.etaSeconds);
    w.fieldOmitEmpty("alternatives", v.alternatives);
    w.fieldOmitEmpty("sessionId", v.sessionID);
    w.fieldOmitEmpty("gateway", v.gateway);
    w.fieldOmitEmpty("tunnel", v.tunnel);
    w.fieldOmitEmpty("exit", v.exit);
    w.fieldOmitEmpty("switchMs", v.switchMs);
    w.fieldOmitEmpty("lostPackets", v.lostPackets);
  });
}
// When one Provisioning is reused for repeated answers, members whose keys are missing keep their
// earlier values: a gateway from one answer survives a later answer without that key. Decode each
// answer into a new record.
Status fromJson(const json::Value& j, Provisioning& v) {
  return readObject(j, [&](Fields& f) {
    f("status", v.status)("steps", v.steps)("etaSeconds", v.etaSeconds)("alternatives", v.alternatives)(
        "sessionId", v.sessionID)("gateway", v.gateway)("tunnel", v.tunnel)("exit", v.exit)("switchMs", v.switchMs)(
        "lostPackets", v.lostPackets);
  });
}

void toJson(json::Writer& w, const ReceiptSignatures& v) {
  w.object([&] {
    w.field("device", v.device);
    w.field("exit", v.exit);
  });
}
Status fromJson(const json::Value& j, ReceiptSignatures& v) {
  return readObject(j, [&](Fields& f) { f("device", v.device)("exit", v.exit); });
}

void toJson(json::Writer& w, const Anchor& v) {
  w.object([&] {
    w.field("block", v.block);
    w.field("at", v.at);
    w.field("root", v.root);
    w.field("signature", v.signature);
    w.field("leaf", v.leaf);
    // The elements are anchor::Step values, so their JSON form is not the one given by the Step
    // pair above.
    w.field("proof", v.proof);
  });
}
Status fromJson(const json::Value& j, Anchor& v) {
  return readObject(j, [&](Fields& f) {
    f("block", v.block)("at", v.at)("root", v.root)("signature", v.signature)("leaf", v.leaf)("proof", v.proof);
  });
}

void toJson(json::Writer& w, const Receipt& v) {
  w.object([&] {
    w.field("canonical", v.canonical);
    w.field("hash", v.hash);
    w.field("signatures", v.signatures);
    // An absent anchor keeps its key and is written as null. Reading that null back does not clear
    // an anchor already held by v.
    w.field("anchor", v.anchor);
    w.field("registryKey", v.registryKey);
  });
}
Status fromJson(const json::Value& j, Receipt& v) {
  return readObject(j, [&](Fields& f) {
    f("canonical", v.canonical)("hash", v.hash)("signatures", v.signatures)("anchor", v.anchor)(
        "registryKey", v.registryKey);
  });
}

void toJson(json::Writer& w, const RelayStatus& v) {
  w.object([&] {
    w.field("enabled", v.enabled);
    w.field("capGb", v.capGb);
    w.field("todayGb", v.todayGb);
    w.field("peers", v.peers);
    w.field("signedToday", v.signedToday);
    w.field("credits", v.credits);
    w.field("creditsToday", v.creditsToday);
  });
}
Status fromJson(const json::Value& j, RelayStatus& v) {
  return readObject(j, [&](Fields& f) {
    f("enabled", v.enabled)("capGb", v.capGb)("todayGb", v.todayGb)("peers", v.peers)("signedToday", v.signedToday)(
        "credits", v.credits)("creditsToday", v.creditsToday);
  });
}

void toJson(json::Writer& w, const RelayUpdate& v) {
  // All four keys are sent each time, so this is a full set of values and not a patch: changing
  // only capGb on a default record also sends enabled and consent as false.
  w.object([&] {
    w.field("enabled", v.enabled);
    w.field("capGb", v.capGb);
    w.field("deviceId", v.deviceID);
    w.field("consent", v.consent);
  });
}
Status fromJson(const json::Value& j, RelayUpdate& v) {
  return readObject(j, [&](Fields& f) {
    f("enabled", v.enabled)("capGb", v.capGb)("deviceId", v.deviceID)("consent", v.consent);
  });
}

void toJson(json::Writer& w, const Heartbeat& v) {
  w.object([&] {
    w.field("deviceId", v.deviceID);
    w.field("network", v.network);
    w.fieldOmitEmpty("country", v.country);
    // A false charging is left out, so on the wire "not charging" and "not stated" look the same.
    // The two byte counts below have no such rule and are written even at 0.
    w.fieldOmitEmpty("charging", v.charging);
    w.field("bytesUp", v.bytesUp);
    w.field("bytesDown", v.bytesDown);
  });
}
Status fromJson(const json::Value& j, Heartbeat& v) {
  return readObject(j, [&](Fields& f) {
    f("deviceId", v.deviceID)("network", v.network)("country", v.country)("charging", v.charging)(
        "bytesUp", v.bytesUp)("bytesDown", v.bytesDown);
  });
}

void toJson(json::Writer& w, const RegistryVersion& v) {
  w.object([&] {
    w.field("version", v.version);
    w.field("publishedAt", v.publishedAt);
    w.field("measurement", v.measurement);
    w.field("sourceUrl", v.sourceURL);
    w.field("current", v.current);
  });
}
Status fromJson(const json::Value& j, RegistryVersion& v) {
  return readObject(j, [&](Fields& f) {
    f("version", v.version)("publishedAt", v.publishedAt)("measurement", v.measurement)("sourceUrl", v.sourceURL)(
        "current", v.current);
  });
}

void toJson(json::Writer& w, const HubInfo& v) {
  w.object([&] {
    w.field("endpoint", v.endpoint);
    w.field("serverName", v.serverName);
    w.field("token", v.token);
    w.field("expiresAt", v.expiresAt);
  });
}
Status fromJson(const json::Value& j, HubInfo& v) {
  return readObject(j, [&](Fields& f) {
    f("endpoint", v.endpoint)("serverName", v.serverName)("token", v.token)("expiresAt", v.expiresAt);
  });
}

}  // namespace tormel::backend
