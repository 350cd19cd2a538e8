/*
 * Writes the engine's records as JSON objects and reads two of them, CountryInfo and GatewayInfo,
 * back. A toJson writes the members inside the callback given to object(), so the order of the
 * calls is the order in the text. A record that holds others, such as State or Preparing, hands
 * them to field() whole. The names appear here and again in the wireFields lists of state.h, in
 * the same order, so a change belongs in both.
 */
#include "engine/state.h"

namespace tormel::engine {

void toJson(json::Writer& w, const CountryInfo& v) {
  w.object([&] {
    w.field("code", v.code);
    w.field("name", v.name);
    w.field("city", v.city);
    w.field("source", v.source);
    w.field("availability", v.availability);
    w.field("ready", v.ready);
    w.field("latencyMs", v.latencyMs);
    w.field("premium", v.premium);
    w.field("available", v.available);
    // An empty list drops the key, as omitEmpty does in wireFields.
    w.fieldOmitEmpty("modes", v.modes);
  });
}

// A call on f binds one name to one member and can be followed by another call, so the list runs
// on as a chain. The names must match those written above, or a record would not survive being
// written and read.
Status fromJson(const json::Value& j, CountryInfo& v) {
  return json::readObject(j, [&](json::Fields& f) {
    f("code", v.code)("name", v.name)("city", v.city)("source", v.source)("availability", v.availability)(
        "ready", v.ready)("latencyMs", v.latencyMs)("premium", v.premium)("available", v.available)("modes", v.modes);
  });
}

void toJson(json::Writer& w, const GatewayInfo& v) {
  w.object([&] {
    w.field("id", v.id);
    w.field("city", v.city);
    w.field("version", v.version);
    w.field("measurement", v.measurement);
    w.field("publishedAt", v.publishedAt);
    w.field("sourceUrl", v.sourceUrl);
    w.field("attested", v.attested);
  });
}

Status fromJson(const json::Value& j, GatewayInfo& v) {
  return json::readObject(j, [&](json::Fields& f) {
    f("id", v.id)("city", v.city)("version", v.version)("measurement", v.measurement)("publishedAt", v.publishedAt)(
        "sourceUrl", v.sourceUrl)("attested", v.attested);
  });
}

void toJson(json::Writer& w, const Stats& v) {
  w.object([&] {
    w.field("rxBytes", v.rxBytes);
    w.field("txBytes", v.txBytes);
    w.field("latencyMs", v.latencyMs);
  });
}

void toJson(json::Writer& w, const ProxyInfo& v) {
  w.object([&] {
    w.field("host", v.host);
    w.field("port", v.port);
  });
}

void toJson(json::Writer& w, const KillSwitchState& v) {
  w.object([&] {
    w.field("enabled", v.enabled);
    w.field("active", v.active);
  });
}

void toJson(json::Writer& w, const ErrInfo& v) {
  w.object([&] {
    w.field("code", v.code);
    w.field("message", v.message);
  });
}

void toJson(json::Writer& w, const Offline& v) {
  w.object([&] {
    w.field("attempt", v.attempt);
    w.field("retryInSeconds", v.retryInSeconds);
  });
}

void toJson(json::Writer& w, const Preparing& v) {
  w.object([&] {
    w.field("country", v.country);
    // The optional keeps an absent list apart from an empty one.
    w.field("steps", v.steps);
    w.field("etaSeconds", v.etaSeconds);
    w.field("failed", v.failed);
    w.field("alternatives", v.alternatives);
  });
}

void toJson(json::Writer& w, const Blocked& v) {
  w.object([&] {
    w.field("gatewayId", v.gatewayId);
    w.field("gatewayCity", v.gatewayCity);
    w.field("measurement", v.measurement);
    w.field("version", v.version);
    w.field("reason", v.reason);
  });
}

void toJson(json::Writer& w, const SwitchInfo& v) {
  w.object([&] {
    w.field("from", v.from);
    w.field("to", v.to);
    w.field("tookMs", v.tookMs);
    w.field("lostPackets", v.lostPackets);
    w.field("at", v.at);
  });
}

void toJson(json::Writer& w, const PublicIP& v) {
  w.object([&] {
    w.field("ip", v.ip);
    w.field("city", v.city);
    w.field("isp", v.isp);
  });
}

void toJson(json::Writer& w, const State& v) {
  // The sign-in tests search the text for pieces such as "status":"disconnected", so they depend
  // on these names.
  w.object([&] {
    w.field("status", v.status);
    w.field("mode", v.mode);
    w.field("proxy", v.proxy);
    w.field("replaced", v.replaced);
    w.field("mock", v.mock);
    w.field("user", v.user);
    w.field("deviceId", v.deviceId);
    w.field("sessionId", v.sessionId);
    w.field("country", v.country);
    w.field("gateway", v.gateway);
    w.field("exit", v.exit);
    w.field("route", v.route);
    w.field("connectedAt", v.connectedAt);
    w.field("stats", v.stats);
    w.field("preparing", v.preparing);
    w.field("blocked", v.blocked);
    w.field("offline", v.offline);
    // The key differs from the member's name, so a search for switchInfo does not find it in the
    // JSON.
    w.field("switch", v.switchInfo);
    w.field("killSwitch", v.killSwitch);
    w.field("publicIp", v.publicIp);
    w.field("error", v.error);
    w.field("recents", v.recents);
  });
}

}  // namespace tormel::engine
