// The connect flow, monitoring, reconnect, exit switch, disconnect and cancel, run on the simulated
// service and tunnels, on a clock the tests move.
#include <fstream>

#include "base/encoding.h"
#include "base/eventually.h"
#include "base/files.h"
#include "engine/flow_fixture_test.h"

namespace tormel::engine::flowtest {
namespace {

// A success gives null, and so may an error that is no service error, so callers that check the
// pointer catch an unexpected success as well as a failure of the wrong kind.
const backend::APIError* apiOf(const Status& st) { return st ? nullptr : backend::findAPIError(st.error()); }

// Reads the session at the moment of the call, so a hook using it sends the device that is current
// when the engine connects, not the one known when the hook was installed.
std::string deviceID(settings::Session& s) { return s.get().deviceID; }

// The table fixes the order of the checks by giving requests with two faults at once. An invalid
// mode is reported even when signed out, and being signed out is reported before the missing
// country. "VPN" in capitals counts as invalid, so the mode is matched by exact case.
TEST_F(FlowTest, ConnectRefusalsComeInOrderAndChangeNothing) {
  Engine signedOut(options());
  Engine& signedIn = start();
  // Proxy mode needs both the proxy tunnel and the system proxy manager.
  Options o = options();
  // The options are fetched afresh before the second change below, so each of the two engines
  // lacks exactly one dependency and its refusal can be put down to that one.
  o.sysProxy = nullptr;
  Engine noSysProxy(o);
  signIn(noSysProxy);
  o = options();
  o.proxyTunnel = nullptr;
  Engine noProxyTunnel(o);
  signIn(noProxyTunnel);
  // One request and the refusal expected for it. The engine is part of the case because the answer
  // depends on sign-in and on which dependencies were supplied.
  struct Case {
    const char* name;
    Engine* e;
    std::string country, mode;
    int status;
    std::string code;
  } cases[] = {
      {"invalid mode before sign-in", &signedOut, "", "VPN", 400, "invalid_mode"},
      {"signed out before country", &signedOut, "", "", 401, "unauthorized"},
      {"signed out, valid request", &signedOut, "FR", "vpn", 401, "unauthorized"},
      {"country required", &signedIn, "", "vpn", 400, "country_required"},
      {"proxy without system proxy manager", &noSysProxy, "FR", "proxy", 501, "proxy_unsupported"},
      {"proxy without proxy tunnel", &noProxyTunnel, "FR", "proxy", 501, "proxy_unsupported"},
      {"unknown mode", &signedIn, "FR", "wireguard", 400, "invalid_mode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken per case, because the engines start from different states: a refusal has to keep the
    // status that was there, whichever it is.
    State before = c.e->snapshot();
    auto st = c.e->connectMode(c.country, c.mode);
    const auto* api = apiOf(st);
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->status, c.status);
    EXPECT_EQ(api->code, c.code);
    // The error's text is the bare code, which is why it is compared with the code and not with a
    // sentence for the user.
    EXPECT_EQ(st.error().text(), c.code);
    EXPECT_EQ(c.e->snapshot().status, before.status);
    EXPECT_FALSE(FlowTestAccess::flowRecorded(*c.e));
  }
  // Counted over the whole table: no refused request got as far as the service.
  EXPECT_EQ(backend_->connects, 0);
}

// Walks one connection from request to disconnect and checks the events in order. Each wait starts
// from the event found before it, so an event that came too early does not satisfy a later step.
TEST_F(FlowTest, ConnectsThenDisconnects) {
  Engine& e = start();
  // The mark has to be taken before the request. The flow runs on its own, and its first state
  // could otherwise be published before the point from which the recorder searches.
  Mark from = rec_->mark();
  // The mode is left empty here, and the state below reports "vpn": an empty mode stands for that
  // default.
  ASSERT_TRUE(e.connectMode("FR", ""));

  // Shown at once from the country list as last fetched (none yet: the code stands for the name), then
  // as the service lists the country.
  auto shown = rec_->waitForState("preparing", from);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->str("country.name"), "FR");
  auto prep = rec_->waitFor("state", *shown, [](const Ev& s) { return s.str("country.name") == "France"; });
  ASSERT_TRUE(prep);
  const Ev& p = *prep;
  EXPECT_EQ(p.str("status"), "preparing");
  EXPECT_EQ(p.str("mode"), "vpn");
  EXPECT_EQ(p.str("replaced"), "");
  // The country is copied from the event itself, so this comparison pins the steps and the other
  // fields, including their order in the JSON, without repeating how a country is encoded.
  EXPECT_EQ(p.at("preparing").dump(),
            R"({"country":)" + p.at("country").dump() +
                R"(,"steps":[{"key":"reserved","state":"active"},{"key":"starting","state":"todo"},)"
                R"({"key":"verifying","state":"todo"},{"key":"encrypting","state":"todo"}],"etaSeconds":0,)"
                R"("failed":false,"alternatives":[]})");

  auto conn = rec_->waitForState("connected", *prep);
  ASSERT_TRUE(conn);
  const Ev& c = *conn;
  const std::string sid = c.str("sessionId");
  EXPECT_FALSE(sid.empty());
  EXPECT_EQ(c.at("route").dump(), R"(["Paris","Francfort","Paris"])");
  EXPECT_EQ(c.at("gateway").dump(),
            R"({"id":"fra-07","city":"Francfort","version":"2.4.1",)"
            R"("measurement":"89c0e1e05053d50183d84f6a03c3c6cff4c735763f5049a65a4094e0db9d100f",)"
            R"("publishedAt":"2026-11-14T09:00:00Z","sourceUrl":"https://tormelvpn.com/code/2.4.1","attested":true})");
  EXPECT_EQ(c.str("exit.city"), "Paris");
  EXPECT_GT(c.num("connectedAt"), 0);
  EXPECT_TRUE(c.at("preparing").isNull());
  EXPECT_TRUE(c.at("error").isNull());
  EXPECT_EQ(c.at("recents").dump(), R"(["FR"])");
  EXPECT_TRUE(c.at("killSwitch.active").asBool());

  // Searched from the connected state onwards: subscribers get the new state first and the event
  // after it, so a handler of the event can rely on the state.
  auto ev = rec_->waitFor("connected", *conn);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->str("country.code"), "FR");
  EXPECT_EQ(ev->at("exit").dump(), c.at("exit").dump());
  ASSERT_TRUE(rec_->waitFor("receipt_signed", *conn, [&](const Ev& r) { return r.str("sessionId") == sid; }));

  // The figures rise with every monitor tick, and only then.
  const Timing t = fastTiming();
  advance(t.monitor);
  auto s1 = rec_->waitFor("state", *conn, [](const Ev& s) { return s.num("stats.rxBytes") > 0; });
  ASSERT_TRUE(s1);
  // Kept as the base for the second tick, where the count has to exceed this value, not merely
  // zero.
  int64_t rx = s1->num("stats.rxBytes");
  EXPECT_EQ(s1->num("stats.latencyMs"), 214);
  // Gives the engine the chance to publish without moving the clock. Without it, the empty list
  // below could just mean that the check came too early.
  settle();
  EXPECT_EQ(rec_->since(*s1).size(), 0u);
  advance(t.monitor);
  ASSERT_TRUE(rec_->waitFor("state", *s1, [&](const Ev& s) { return s.num("stats.rxBytes") > rx; }));

  // The tunnel got the device's key, the gateway's and the service's parameters.
  auto cfgs = tunnel_->configs();
  ASSERT_EQ(cfgs.size(), 1u);
  const tunnel::Config& cfg = cfgs[0];
  EXPECT_TRUE(std::equal(cfg.privateKey.begin(), cfg.privateKey.end(), identity_->wgPrivate().begin()));
  // Asks the simulated service directly for the same country to learn which key it hands out. The
  // call bypasses the recording backend, so it leaves no trace in what that one recorded.
  auto peer = base64Decode(mock_->connect(Context::background(), "x", "FR", "vpn")->gateway.publicKey);
  EXPECT_TRUE(std::equal(cfg.peerPublicKey.begin(), cfg.peerPublicKey.end(), peer->begin()));
  EXPECT_EQ(cfg.endpoint, "203.0.113.10:51820");
  EXPECT_EQ(cfg.address, "10.64.12.34/32");
  EXPECT_EQ(cfg.dns, std::vector<std::string>{"10.64.0.1"});
  EXPECT_EQ(cfg.allowedIPs, (std::vector<std::string>{"0.0.0.0/0", "::/0"}));
  // Zero is passed through to the tunnel as it stands; the engine puts no default of its own in
  // the configuration.
  EXPECT_EQ(cfg.mtu, 0);
  EXPECT_TRUE(cfg.blockIPv6);
  EXPECT_TRUE(cfg.dnsProtection);

  // Armed once, after the tunnel came up: the gateway and the tunnel interface.
  auto pol = ks_->policies();
  // A first connection arms a single time. A reconnect adds two further policies, as
  // ReconnectsAfterAnOutage shows, so the count tells the two paths apart.
  ASSERT_EQ(pol.size(), 1u);
  EXPECT_EQ(texts(pol[0].allow), std::vector<std::string>{"203.0.113.10"});
  EXPECT_EQ(pol[0].interface, "mock0");
  EXPECT_TRUE(pol[0].bypassInterface.empty());

  auto file = readFile(dir_ + "/last-session.json");
  ASSERT_TRUE(file);
  EXPECT_NE(file->find("\"sessionId\":\"" + sid + "\""), std::string::npos);
  // The file ends with the JSON itself, without a closing newline.
  EXPECT_NE(file->back(), '\n');

  Mark before = rec_->mark();
  ASSERT_TRUE(e.disconnect(Context::background()));
  auto dis = rec_->waitFor("disconnected", before);
  ASSERT_TRUE(dis);
  EXPECT_EQ(dis->data.dump(), "{}");
  // The event directly before "disconnected" has to be the state, so that whoever reacts to the
  // event already holds the cleared state.
  auto last = rec_->before(*dis);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->name, "state");
  EXPECT_EQ(last->str("status"), "disconnected");
  State s = e.snapshot();
  EXPECT_EQ(s.status, kDisconnected);
  // The sign-in and the device survive a disconnect; the fields below, which describe the
  // connection, are emptied.
  EXPECT_TRUE(s.user);
  EXPECT_FALSE(s.deviceId.empty());
  EXPECT_EQ(s.mode, "");
  EXPECT_EQ(s.sessionId, "");
  // Joined with "or", so a single leftover field is enough to fail. These are the optional parts
  // that an interface would otherwise go on showing for a finished session.
  EXPECT_FALSE(s.country || s.gateway || s.exit || s.route || s.error || s.preparing);
  EXPECT_EQ(s.connectedAt, 0);
  EXPECT_EQ(s.stats, Stats{});
  EXPECT_TRUE(s.publicIp);
  EXPECT_FALSE(tunnel_->isUp);
  EXPECT_FALSE(ks_->armed());
  // Compares the whole list, so the session must have been ended at the service exactly once and
  // under its own identifier.
  EXPECT_EQ(backend_->disconnects(), std::vector<std::string>{sid});
  EXPECT_FALSE(FlowTestAccess::flowRecorded(e));
  // The last session outlives the connection.
  EXPECT_TRUE(readFile(dir_ + "/last-session.json"));
}

// Goes through both situations that arm the kill switch when the preference is on: an established
// connection and a blocked gateway.
TEST_F(FlowTest, KillSwitchPreferenceOffNeverArms) {
  // Changed before the engine starts, so the first connection already runs under the new
  // preference.
  ASSERT_TRUE(settings_->patch(R"({"killSwitch":false})"));
  Engine& e = start();
  connect("FR");
  // Set after the first connection is up, so the refusal falls on the second attempt. Reaching
  // "blocked" is what would normally arm the switch with no tunnel present.
  mock_->simulateVerifyFailure();
  Mark from = rec_->mark();
  ASSERT_TRUE(e.connectMode("DE", "vpn"));
  ASSERT_TRUE(rec_->waitForState("blocked", from));
  // The policy list covers the whole run, so this also rules out a switch that was armed for a
  // moment and released again.
  EXPECT_TRUE(ks_->policies().empty());
  EXPECT_FALSE(ks_->armed());
}

TEST_F(FlowTest, OnDemandCountryShowsProvisioningThenConnects) {
  // Provisioning takes 300 ms of the tests' clock. The advances below of 100 ms and 250 ms make
  // 350 ms: the first leaves it unfinished, the second takes it past the end.
  mock_->setDemandSeconds(0.3);
  Engine& e = start();
  Mark from = rec_->mark();
  ASSERT_TRUE(e.connectMode("KR", "vpn"));
  // The service's own progress: an estimate, then finished steps with their durations, one poll at a
  // time.
  auto eta = rec_->waitFor("state", from, [](const Ev& s) { return s.num("preparing.etaSeconds") > 0; });
  ASSERT_TRUE(eta);
  EXPECT_EQ(eta->str("status"), "preparing");
  // The first answer carries an estimate but no finished step, which shows that the "done" found
  // later came from a later poll.
  EXPECT_EQ(eta->at("preparing").dump().find(R"("state":"done")"), std::string::npos);
  advance(100ms);
  auto stepDone = rec_->waitFor("state", *eta, [](const Ev& s) {
    return s.at("preparing").dump().find(R"({"key":"reserved","state":"done","ms":)") != std::string::npos;
  });
  ASSERT_TRUE(stepDone);
  EXPECT_EQ(stepDone->str("status"), "preparing");
  advance(250ms);
  auto conn = rec_->waitForState("connected", *stepDone);
  ASSERT_TRUE(conn);
  const Ev& c = *conn;
  EXPECT_EQ(c.str("gateway.id"), "dem-kr");
  EXPECT_EQ(c.at("route").dump(), R"(["Paris","Séoul"])");
  auto cfg = tunnel_->configs().at(0);
  // The endpoint is built on the exit's own address here: a gateway made on demand is also the
  // exit, which is why the route above has two cities instead of three.
  EXPECT_EQ(cfg.endpoint, c.str("exit.ip") + ":51820");
}

// A failed provisioning ends the flow but not the display: the state stays "preparing" with its
// failure and alternatives until the user cancels.
TEST_F(FlowTest, ProvisioningFailureOffersAlternativesUntilCancelled) {
  Engine& e = start();
  Mark from = rec_->mark();
  ASSERT_TRUE(e.connectMode("PE", "vpn"));
  auto pf = rec_->waitFor("provision_failed", from);
  ASSERT_TRUE(pf);
  EXPECT_EQ(pf->str("country.name"), "Pérou");
  // Waiting for the flow to end makes the checks below deterministic, since the event may be
  // published before the flow has finished its last work.
  ASSERT_TRUE(e.waitIdle(10s));  // the flow ended by itself
  State s = e.snapshot();
  EXPECT_EQ(s.status, kPreparing);
  ASSERT_TRUE(s.preparing);
  EXPECT_TRUE(s.preparing->failed);
  // Absent steps are distinct from an empty list, and the difference reaches the interface: the
  // encoding checked below has to give null, not [].
  EXPECT_FALSE(s.preparing->steps);  // as the service sent it: none
  std::vector<std::string> alt;
  for (const auto& a : s.preparing->alternatives) alt.push_back(a.code + "/" + a.name);
  EXPECT_EQ(alt, (std::vector<std::string>{"CO/Colombie", "CL/Chili", "BR/Brésil"}));
  EXPECT_EQ(s.sessionId, "");
  // Subscribers were shown the same: the failed state names no session.
  auto failed = rec_->before(*pf);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->str("status"), "preparing");
  EXPECT_TRUE(failed->at("preparing.failed").asBool());
  EXPECT_EQ(failed->str("sessionId"), "");
  EXPECT_EQ(backend_->disconnects().size(), 1u);  // the reserved session was ended
  EXPECT_EQ(json::encode(*s.preparing).find(R"("steps":null)") != std::string::npos, true);

  Mark before = rec_->mark();
  // No flow is running any more at this point, so the cancel has nothing to stop. It must still
  // clear the failed attempt from the state and announce "disconnected".
  ASSERT_TRUE(e.cancelConnect(Context::background()));
  EXPECT_EQ(e.snapshot().status, kDisconnected);
  EXPECT_FALSE(e.snapshot().error);
  EXPECT_EQ(rec_->names(before), std::vector<std::string>{"disconnected"});
}

// Four ways for a gateway to fail verification, each with its own reason. For each, the state, the
// event, the report to the service and the kill switch have to agree.
TEST_F(FlowTest, RefusedGatewaysAreBlockedWithTheirReason) {
  Engine& e = start();
  // Makes a hook that takes a genuine answer from the simulated service and changes its
  // attestation alone, so the refusal can have no other cause. A failed answer is passed on
  // untouched.
  auto alter = [&](std::function<void(backend::Attestation&)> fn) {
    backend_->set(backend_->onConnect, [this, fn](const Context& ctx, const std::string& country) {
      auto c = mock_->connect(ctx, deviceID(*session_), country, "vpn");
      if (c) fn(c->gateway.attestation);
      return c;
    });
  };
  // The reason expected, and the step that brings about the matching fault just before the
  // connect.
  struct Case {
    const char* reason;
    std::function<void()> arrange;
  } cases[] = {
      {"not_in_registry", [&] { mock_->simulateVerifyFailure(); }},
      {"no_measurement", [&] { alter([](backend::Attestation& a) { a.measurement = ""; }); }},
      {"version_mismatch", [&] { alter([](backend::Attestation& a) { a.version = "9.9.9"; }); }},
      {"registry_unreachable",
       [&] { backend_->set(backend_->onVersions, [](const Context&) { return Result<std::vector<backend::RegistryVersion>>(tormel::fail(transportError("connection refused"))); }); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    // Both hooks are removed before the next fault is arranged. An altered attestation left in
    // place would otherwise mix with an unreachable registry, and the reason could be either.
    backend_->set(backend_->onConnect, nullptr);
    backend_->set(backend_->onVersions, nullptr);
    c.arrange();
    Mark from = rec_->mark();
    // Remembered per case because the list grows over the loop; the check below asks for exactly
    // one more report.
    size_t rejects = backend_->rejects().size();
    ASSERT_TRUE(e.connectMode("FR", "vpn"));
    auto blocked = rec_->waitForState("blocked", from);
    ASSERT_TRUE(blocked);
    const Ev& b = *blocked;
    EXPECT_EQ(b.str("blocked.reason"), c.reason);
    EXPECT_EQ(b.str("blocked.gatewayId"), "fra-07");
    EXPECT_EQ(b.str("country.code"), "FR");
    EXPECT_EQ(b.str("mode"), "vpn");
    // The refused session is gone from the state and the gateway is null. What is left of the
    // gateway is the identifier inside "blocked", which tells the user which one was refused.
    EXPECT_EQ(b.str("sessionId"), "");
    EXPECT_TRUE(b.at("gateway").isNull());
    auto vf = rec_->waitFor("verification_failed", *blocked);
    ASSERT_TRUE(vf);
    // The event carries the same object as the state, so a subscriber may use either without
    // finding them at odds.
    EXPECT_EQ(vf->data.dump(), b.at("blocked").dump());
    ASSERT_EQ(backend_->rejects().size(), rejects + 1);
    EXPECT_EQ(backend_->rejects().back().second, c.reason);
    // Only the service stays reachable (none here: the simulated service has no host).
    ASSERT_TRUE(ks_->armed());
    EXPECT_TRUE(ks_->policies().back().allow.empty());
    EXPECT_EQ(ks_->policies().back().interface, "");
    EXPECT_FALSE(tunnel_->isUp);
    // The block holds until the user disconnects, which releases the kill switch. It also gives
    // the next case a disconnected engine to start from.
    ASSERT_TRUE(e.disconnect(Context::background()));
    EXPECT_FALSE(ks_->armed());
  }
}

// Contrasts faults found after the service has reserved a session with a refusal by the service
// itself. Both must leave nothing up, but the first kind also has a session to give back.
TEST_F(FlowTest, BadServiceAnswersFailTheAttemptAndLeaveNothingUp) {
  Engine& e = start();
  // Same method as for the attestations above, applied to the whole answer: the simulated service
  // replies, then one field is spoilt.
  auto gateway = [&](std::function<void(backend::Connection&)> fn) {
    backend_->set(backend_->onConnect, [this, fn](const Context& ctx, const std::string& country) {
      auto c = mock_->connect(ctx, deviceID(*session_), country, "vpn");
      if (c) fn(*c);
      return c;
    });
  };
  // Encodes n bytes as valid base64. Lengths 31 and 33 lie on either side of the required 32, so
  // those cases fail on the size and not on the encoding.
  auto key = [](size_t n) { return base64Encode(std::string(n, 'k')); };
  // The fault, the country to ask for, and the error expected. The last field says whether a
  // session had been reserved by then, and so whether one must be ended.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string country, code, message;  // a message ending in "..." is a prefix
    bool reserved;
  } cases[] = {
      {"key of 31 bytes", [&] { gateway([&](auto& c) { c.gateway.publicKey = key(31); }); }, "FR", "connect_failed",
       "clé publique de la passerelle invalide", true},
      {"key of 33 bytes", [&] { gateway([&](auto& c) { c.gateway.publicKey = key(33); }); }, "FR", "connect_failed",
       "clé publique de la passerelle invalide", true},
      {"key not base64", [&] { gateway([](auto& c) { c.gateway.publicKey = "not base64!"; }); }, "FR",
       "connect_failed", "clé publique de la passerelle invalide", true},
      {"missing key", [&] { gateway([](auto& c) { c.gateway.publicKey = ""; }); }, "FR", "connect_failed",
       "clé publique de la passerelle invalide", true},
      {"endpoint host name", [&] { gateway([](auto& c) { c.gateway.endpoint = "gw.example.net:51820"; }); }, "FR",
       "connect_failed", "point d'accès invalide : adresse IP invalide : \"gw.example.net\"", true},
      {"endpoint without port", [&] { gateway([](auto& c) { c.gateway.endpoint = "203.0.113.10"; }); }, "FR",
       "connect_failed", "point d'accès invalide : ...", true},
      {"missing endpoint", [&] { gateway([](auto& c) { c.gateway.endpoint = ""; }); }, "FR", "connect_failed",
       "point d'accès invalide : ...", true},
      {"tunnel address refused", [&] {
         // Two changes are needed here. The address loses its prefix length, and the tunnel is
         // made to parse it, so the refusal comes from the tunnel start, later than the key and
         // endpoint faults above.
         gateway([](auto& c) { c.tunnel.address = "10.64.12.34"; });
         tunnel_->refuse = [](const tunnel::Config& cfg) -> Status {
           if (auto p = net::parsePrefix(cfg.address); !p) return tormel::fail(p.error());
           return ok();
         };
       },
       "FR", "connect_failed", "adresse CIDR invalide : \"10.64.12.34\"", true},
      {"country the service does not know", [] {}, "ZZ", "unknown_country", "pays inconnu", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case arranged, so that a spoilt answer or a refusing tunnel does
    // not carry over.
    backend_->set(backend_->onConnect, nullptr);
    tunnel_->refuse = nullptr;
    c.arrange();
    Mark from = rec_->mark();
    size_t ended = backend_->disconnects().size();
    ASSERT_TRUE(e.connectMode(c.country, "vpn"));
    auto err = rec_->waitFor("error", from);
    ASSERT_TRUE(err);
    const Ev& ev = *err;
    EXPECT_EQ(ev.str("code"), c.code);
    // Drops the three dots and compares the beginning: "point d'accès invalide : ..." requires
    // "point d'accès invalide : " and leaves the parser's own wording open.
    if (c.message.ends_with("...")) {
      EXPECT_TRUE(ev.str("message").starts_with(c.message.substr(0, c.message.size() - 3))) << ev.str("message");
    } else {
      EXPECT_EQ(ev.str("message"), c.message);
    }
    // The error event may arrive while the flow is still finishing, so the state and the counts
    // are read after it has ended.
    ASSERT_TRUE(e.waitIdle(10s));
    State s = e.snapshot();
    EXPECT_EQ(s.status, kDisconnected);
    // The error stays in the snapshot after the flow has ended, so an interface that reads the
    // state late still learns why the attempt failed.
    ASSERT_TRUE(s.error);
    EXPECT_EQ(s.error->code, c.code);
    EXPECT_EQ(s.sessionId, "");
    EXPECT_FALSE(s.country);
    EXPECT_FALSE(tunnel_->isUp);
    EXPECT_FALSE(ks_->armed());
    // A reserved session is ended exactly once. With the unknown country no session was handed
    // out, so the count must not move.
    EXPECT_EQ(backend_->disconnects().size(), ended + (c.reserved ? 1 : 0));
    auto prev = rec_->before(*err);
    ASSERT_TRUE(prev);
    // The state that already says "disconnected" is sent before the error event, the same order as
    // for the other events.
    EXPECT_EQ(prev->str("status"), "disconnected");
  }
  // A new connection clears the error.
  backend_->set(backend_->onConnect, nullptr);
  tunnel_->refuse = nullptr;
  Mark from = rec_->mark();
  ASSERT_TRUE(e.connectMode("FR", "vpn"));
  auto prep = rec_->waitForState("preparing", from);
  ASSERT_TRUE(prep);
  EXPECT_TRUE(prep->at("error").isNull());
}

// A refusal for lack of authorization during a connect is treated as the end of the sign-in, not
// as a failed connection: the token is dropped and no error is shown.
TEST_F(FlowTest, UnauthorizedServiceSignsOutWithoutError) {
  Engine& e = start();
  backend_->set(backend_->onConnect, [](const Context&, const std::string&) {
    return Result<backend::Connection>(tormel::fail(backend::apiError(401, "unauthorized", "non connecté")));
  });
  Mark from = rec_->mark();
  ASSERT_TRUE(e.connectMode("FR", "vpn"));
  ASSERT_TRUE(rec_->waitForState("signedOut", from));
  ASSERT_TRUE(e.waitIdle(10s));
  for (const auto& n : rec_->names(from)) EXPECT_NE(n, "error");
  EXPECT_TRUE(session_->get().token.empty());
  EXPECT_FALSE(ks_->armed());
  // The flow ended by itself; a later request does not wait for it.
  EXPECT_EQ(apiOf(e.connectMode("FR", "vpn"))->code, "unauthorized");
  // Disconnecting still succeeds when there is neither a flow nor a sign-in, so callers need not
  // check first.
  EXPECT_TRUE(e.disconnect(Context::background()));
}

// Holds the attempt at three points in turn, each of which would last far longer than the test, so
// that the cancel alone can end it.
TEST_F(FlowTest, CancelEndsTheAttemptAtEachStage) {
  Engine& e = start();
  // Atomic because the hook sets it on the flow's thread while this thread polls it.
  std::atomic<bool> entered{false};
  // How to hold the flow at a stage, how to tell that it got there, and whether the service had
  // reserved a session by then.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<bool()> reached;
    bool reserved;
  } cases[] = {
      {"service call",
       [&] {
         // Blocks until the context is cancelled and then returns the context's error, as a
         // network call that is cut off would. No session is returned, so there is none to end.
         backend_->set(backend_->onConnect, [&](const Context& ctx, const std::string&) {
           entered = true;
           ctx.wait();
           return Result<backend::Connection>(tormel::fail(ctx.err()));
         });
       },
       [&] { return entered.load(); }, false},
      {"provisioning wait",
       [&] {
         // An hour of the tests' clock, which nothing here advances, so provisioning cannot finish
         // by itself. An estimate above zero shows that the first answer has arrived.
         mock_->setDemandSeconds(3600);
       },
       [&] { return e.snapshot().preparing && e.snapshot().preparing->etaSeconds > 0; }, true},
      {"tunnel start",
       [&] { tunnel_->inner->upDelay = std::chrono::hours(1); },
       [&] { return tunnel_->inUp.load() == 1; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend_->set(backend_->onConnect, nullptr);
    // Undoes the held tunnel start and the service hook of an earlier case, since a leftover hold
    // would stop the flow before the stage wanted.
    tunnel_->inner->upDelay = std::chrono::nanoseconds(0);
    entered = false;
    c.arrange();
    size_t ended = backend_->disconnects().size();
    // KR is provisioned on demand, which gives a wait to cancel; FR has a ready gateway and goes
    // straight on to the tunnel.
    ASSERT_TRUE(e.connectMode(std::string(c.name) == "provisioning wait" ? "KR" : "FR", "vpn"));
    // The cancel must not be sent earlier, or it would hit the flow before the stage named by the
    // case and the count of ended sessions would be wrong.
    ASSERT_TRUE(eventually(c.reached));
    Mark from = rec_->mark();
    ASSERT_TRUE(e.cancelConnect(Context::background()));
    // Read without waiting for the engine: the cancel returns once the flow has ended, so the
    // state, the tunnel and the flow record must be settled already.
    State s = e.snapshot();
    EXPECT_EQ(s.status, kDisconnected);
    EXPECT_FALSE(s.error);
    EXPECT_EQ(rec_->names(from), std::vector<std::string>{"disconnected"});
    EXPECT_FALSE(tunnel_->isUp);
    EXPECT_FALSE(FlowTestAccess::flowRecorded(e));
    EXPECT_EQ(backend_->disconnects().size(), ended + (c.reserved ? 1 : 0));
  }
  // Covers the third case too: a tunnel start that is cancelled midway does not count as a tunnel
  // that came up.
  EXPECT_EQ(tunnel_->ups, 0);
}

// A cancel applies to an attempt in progress. Once a connection has been established it succeeds
// without effect, also during an outage, and a disconnect is needed to end it.
TEST_F(FlowTest, CancelLeavesEstablishedConnectionsAlone) {
  Engine& e = start();
  connect("FR");
  Mark from = rec_->mark();
  ASSERT_TRUE(e.cancelConnect(Context::background()));
  EXPECT_EQ(e.snapshot().status, kConnected);
  loseConnection();
  ASSERT_TRUE(rec_->waitFor("offline", from));
  ASSERT_TRUE(e.cancelConnect(Context::background()));
  EXPECT_NE(e.snapshot().status, kDisconnected);
  for (const auto& n : rec_->names(from)) EXPECT_NE(n, "disconnected");
  ASSERT_TRUE(e.disconnect(Context::background()));
  EXPECT_EQ(e.snapshot().status, kDisconnected);
}

TEST_F(FlowTest, ReconnectsAfterAnOutage) {
  start();
  const Ev first = connect("FR");
  const std::string sid = first.str("sessionId");
  // Waits for the first receipt before the mark is taken, so that its event cannot fall among
  // those of the outage.
  ASSERT_TRUE(rec_->waitFor("receipt_signed", first));

  Mark from = rec_->mark();
  loseConnection();
  auto off = rec_->waitFor("offline", from);
  ASSERT_TRUE(off);
  // The delay is 20 ms but the countdown is given in whole seconds, so it is rounded up to 1; zero
  // is kept for a countdown that has run out.
  EXPECT_EQ(off->data.dump(), R"({"attempt":1,"retryInSeconds":1})");
  auto offState = rec_->before(*off);
  ASSERT_TRUE(offState);
  EXPECT_EQ(offState->str("status"), "offline");
  // The lost connection stays on display during the outage, old session included; the figures
  // checked below are the part that goes back to zero.
  for (const char* key : {"country", "gateway", "exit", "route", "sessionId", "connectedAt"})
    EXPECT_EQ(offState->at(key).dump(), first.at(key).dump()) << key;
  EXPECT_EQ(offState->at("stats").dump(), R"({"rxBytes":0,"txBytes":0,"latencyMs":0})");

  // Nothing happens before the countdown has run out.
  settle();
  EXPECT_EQ(rec_->since(*off).size(), 0u);
  advance(fastTiming().backoffBase);
  auto again = rec_->waitForState("connected", *off);
  ASSERT_TRUE(again);
  const Ev& c = *again;
  const std::string sid2 = c.str("sessionId");
  // A reconnect opens a new session instead of resuming the old one, which is then ended at the
  // service a single time, as checked below.
  EXPECT_NE(sid2, sid);
  EXPECT_TRUE(c.at("offline").isNull());
  EXPECT_GT(c.num("connectedAt"), first.num("connectedAt"));
  ASSERT_TRUE(rec_->waitFor("connected", *again));
  ASSERT_TRUE(rec_->waitFor("receipt_signed", *again, [&](const Ev& r) { return r.str("sessionId") == sid2; }));
  EXPECT_EQ(backend_->disconnects(), std::vector<std::string>{sid});
  // One offline event for the one attempt, and the countdown reached zero first.
  auto names = rec_->names(from);
  EXPECT_EQ(std::count(names.begin(), names.end(), "offline"), 1);
  EXPECT_TRUE(rec_->waitFor("state", from, [](const Ev& s) {
    return s.str("status") == "offline" && s.num("offline.retryInSeconds") == 0;
  }));

  // A reconnect opens the way to the new gateway before its tunnel exists, then arms with the interface.
  auto pol = ks_->policies();
  // One policy from the first connection and two from the reconnect. The middle one has no
  // interface yet: the switch is still armed from before, and without that opening the new gateway
  // could not be reached.
  ASSERT_EQ(pol.size(), 3u);
  EXPECT_EQ(texts(pol[1].allow), std::vector<std::string>{"203.0.113.10"});
  EXPECT_EQ(pol[1].interface, "");
  EXPECT_EQ(pol[2].interface, "mock0");

  auto file = readFile(dir_ + "/last-session.json");
  ASSERT_TRUE(file);
  EXPECT_NE(file->find(sid2), std::string::npos);
}

TEST_F(FlowTest, ReconnectBacksOffAndCountsAttempts) {
  Engine& e = start();
  ASSERT_TRUE(rec_->waitFor("receipt_signed", connect("FR")));
  // Shared with the hook: the flow may still call it after this body has returned.
  auto failing = std::make_shared<std::atomic<int>>(3);
  // Captures the shared pointers themselves rather than the fixture, so that a late call does not
  // depend on the fixture still being there.
  backend_->set(backend_->onConnect, [failing, mock = mock_, session = session_](const Context& ctx, const std::string& country)
                                          -> Result<backend::Connection> {
    if ((*failing)-- > 0) return tormel::fail(transportError("connection refused"));
    return mock->connect(ctx, deviceID(*session), country, "vpn");
  });
  Mark from = rec_->mark();
  loseConnection();
  // Each attempt waits out its own delay: 20 ms, then 40 ms, the most.
  const Timing t = fastTiming();
  for (int64_t n = 1; n <= 4; ++n) {
    // Waits for the attempt's own countdown to be announced before moving the clock; an advance
    // made earlier would not count towards that delay.
    auto off = rec_->waitFor("offline", from, [n](const Ev& ev) { return ev.num("attempt") == n; });
    ASSERT_TRUE(off) << "attempt " << n;
    const auto delay = backoffDelay(t, n);
    EXPECT_EQ(delay, n == 1 ? t.backoffBase : t.backoffMax);
    // Stops 1 ms short, checks that nothing has happened, then adds the last millisecond. For
    // attempt one that is 19 ms and 1 ms, for the later ones 39 ms and 1 ms.
    advance(delay - 1ms);
    settle();
    EXPECT_EQ(rec_->since(*off).size(), 0u) << "attempt " << n << " ended early";
    advance(1ms);
  }
  auto again = rec_->waitFor("connected", from);
  ASSERT_TRUE(again);
  std::vector<int64_t> attempts;
  // Counts the outage events up to the new connection, so the list shows one announcement per
  // attempt, without gaps or repeats.
  for (const auto& ev : rec_->since(from))
    if (ev.name == "offline" && ev.seq < again->seq) attempts.push_back(ev.num("attempt"));
  EXPECT_EQ(attempts, (std::vector<int64_t>{1, 2, 3, 4}));
  // A failed reconnect attempt is not reported as an error, unlike a failed first connect: the
  // engine simply goes on trying.
  for (const auto& n : rec_->names(from)) EXPECT_NE(n, "error");
  EXPECT_EQ(e.snapshot().status, kConnected);
}

// The delay doubles with each attempt and is then cut to the limit: from 3 s it would go 3, 6, 12,
// and the 12 becomes 10. The limit need not be a doubling of the base.
TEST(Backoff, DoublesUpToTheLimit) {
  using namespace std::chrono_literals;
  Timing def = DefaultTiming();
  Timing sim = def;
  sim.backoffBase = 3s;
  sim.backoffMax = 10s;
  std::vector<Duration> d, s;
  for (int n = 1; n <= 6; ++n) {
    d.push_back(backoffDelay(def, n));
    s.push_back(backoffDelay(sim, n));
  }
  EXPECT_EQ(d, (std::vector<Duration>{5s, 10s, 20s, 30s, 30s, 30s}));
  EXPECT_EQ(s, (std::vector<Duration>{3s, 6s, 10s, 10s, 10s, 10s}));
  // Doubling zero never reaches a limit, so an attempt number as high as 1000 checks that the
  // calculation still ends.
  EXPECT_EQ(backoffDelay(Timing{}, 1000), 0ms);  // zero stays zero, and never loops long
}

// Losing the connection leads to repeated attempts, but a gateway that fails verification ends
// them: the engine stays blocked instead of trying another time.
TEST_F(FlowTest, ReconnectEndsWhenTheGatewayIsRefused) {
  Engine& e = start();
  connect("FR");
  mock_->simulateVerifyFailure();
  Mark from = rec_->mark();
  loseConnection();
  ASSERT_TRUE(rec_->waitFor("offline", from));
  advance(fastTiming().backoffBase);
  auto blocked = rec_->waitForState("blocked", from);
  ASSERT_TRUE(blocked);
  ASSERT_TRUE(rec_->waitFor("verification_failed", *blocked));
  ASSERT_TRUE(e.waitIdle(10s));  // the flow ended: no further attempt
  // The first connection and a single reconnect attempt.
  EXPECT_EQ(backend_->connects, 2);
  EXPECT_EQ(e.snapshot().status, kBlocked);
}

// The exit changes under a running session: the identifier and the route stay the same, while the
// exit, the receipt and the saved session are renewed.
TEST_F(FlowTest, ExitSwitchIsPublishedAndRecorded) {
  Engine& e = start();
  const Ev conn = connect("FR");
  const std::string sid = conn.str("sessionId");
  ASSERT_TRUE(rec_->waitFor("receipt_signed", conn));
  Mark from = rec_->mark();
  mock_->simulateRelaySwitch();
  // Worked out before the clock moves, since the event has to carry the time of the check that
  // noticed the switch.
  const auto checkAt = clock_->wallNow() + fastTiming().switchCheck;
  advance(fastTiming().switchCheck);
  auto sw = rec_->waitFor("relay_switched", from);
  ASSERT_TRUE(sw);
  const Ev& ev = *sw;
  EXPECT_EQ(ev.str("from.id"), "server-4182");
  EXPECT_EQ(ev.str("to.id"), "relay-5307");
  EXPECT_EQ(ev.num("tookMs"), 400);
  EXPECT_EQ(ev.num("lostPackets"), 0);
  EXPECT_EQ(ev.num("at"), unixMillis(checkAt));
  auto st = rec_->before(*sw);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->str("status"), "connected");
  // The state holds the same object as the event, so an interface that missed the event can still
  // show the switch.
  EXPECT_EQ(st->at("switch").dump(), ev.data.dump());
  EXPECT_EQ(st->str("exit.id"), "relay-5307");
  EXPECT_EQ(st->str("sessionId"), sid);
  EXPECT_EQ(st->at("route").dump(), R"(["Paris","Francfort","Paris"])");
  ASSERT_TRUE(rec_->waitFor("receipt_signed", *sw, [&](const Ev& r) { return r.str("sessionId") == sid; }));
  auto file = readFile(dir_ + "/last-session.json");
  ASSERT_TRUE(file);
  EXPECT_NE(file->find("relay-5307"), std::string::npos);

  // An answer without an exit changes nothing.
  // Shared with the hook: the monitor may still poll after this body has returned.
  auto polls = std::make_shared<std::atomic<int>>(0);
  // Reports a switch duration but no exit. The duration alone must not be taken for a switch.
  backend_->set(backend_->onConnectStatus, [polls](const Context&, const std::string&) {
    ++*polls;
    return Result<backend::Provisioning>(backend::Provisioning{.status = "ready", .switchMs = 5});
  });
  Mark quiet = rec_->mark();
  // The clock moves one interval at a time, and the count below expects one poll for each, which
  // also proves that the empty answers were really read.
  for (int i = 0; i < 3; ++i) advance(fastTiming().switchCheck);
  settle();
  EXPECT_EQ(*polls, 3);
  for (const auto& n : rec_->names(quiet)) EXPECT_NE(n, "relay_switched");
  EXPECT_EQ(e.snapshot().exit->id, "relay-5307");
}

// Replacing a connection by another in the same mode is not announced as a change of mode; the
// "replaced" field stays empty and no "mode_replaced" event follows.
TEST_F(FlowTest, SecondConnectReplacesTheFirst) {
  Engine& e = start();
  const std::string sid = connect("FR").str("sessionId");
  Mark from = rec_->mark();
  ASSERT_TRUE(e.connectMode("DE", "vpn"));
  auto prep = rec_->waitForState("preparing", from);
  ASSERT_TRUE(prep);
  EXPECT_EQ(prep->str("replaced"), "");
  ASSERT_TRUE(rec_->waitForState("connected", *prep));
  for (const auto& n : rec_->names(from)) EXPECT_NE(n, "mode_replaced");
  // The first session is ended once, and the new one is not touched.
  EXPECT_EQ(backend_->disconnects(), std::vector<std::string>{sid});
  EXPECT_EQ(e.snapshot().country->code, "DE");
}

// A connect shows the new connection as soon as it is accepted: while the old session is being ended
// and once the request has its answer, a reader sees the new flow's "preparing" state, never the old
// connection without its session, and what it reads is what subscribers were sent.
TEST_F(FlowTest, AcceptedConnectShowsPreparingAtOnce) {
  struct Case {
    const char* name;
    std::string before;  // the mode connected first; none: disconnected
    std::string mode;
    std::string replaced;
  } cases[] = {
      {"from disconnected", "", "vpn", ""},
      {"while connected", "vpn", "vpn", ""},
      {"while connected in another mode", "proxy", "vpn", "proxy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Engine& e = start();
    if (!c.before.empty()) connect("FR", c.before);
    // The hook may run on another thread than this body, so the states it collects are guarded by
    // the mutex.
    std::mutex mu;
    std::vector<State> whileEnding;
    backend_->set(backend_->onDisconnect, [&](const std::string&) {
      std::lock_guard lk(mu);
      // Taking the snapshot inside the service call catches the state in the middle of the
      // replacement, a moment that waiting for events could miss.
      whileEnding.push_back(e.snapshot());
    });
    // The new attempt then waits at the service, so the state stays as the flow first showed it.
    std::atomic<bool> asked{false};
    backend_->set(backend_->onConnect, [&](const Context& ctx, const std::string&) {
      asked = true;
      ctx.wait();
      return Result<backend::Connection>(tormel::fail(ctx.err()));
    });
    Mark from = rec_->mark();
    ASSERT_TRUE(e.connectMode("DE", c.mode));
    // Read directly after the request returns, without waiting: the new state has to be in place
    // before the caller gets its answer.
    const State answered = e.snapshot();
    EXPECT_EQ(answered.status, kPreparing);
    EXPECT_EQ(answered.sessionId, "");
    EXPECT_EQ(answered.mode, c.mode);
    EXPECT_EQ(answered.replaced, c.replaced);
    ASSERT_TRUE(answered.country);
    EXPECT_EQ(answered.country->code, "DE");
    {
      std::lock_guard lk(mu);
      // With nothing connected beforehand there is no session to end, so the hook must not have
      // run; otherwise it ran exactly once.
      ASSERT_EQ(whileEnding.size(), c.before.empty() ? 0u : 1u);
      for (const State& s : whileEnding) {
        EXPECT_EQ(s.status, kPreparing);
        EXPECT_EQ(s.sessionId, "");
      }
    }
    // Once the service has been asked, the flow is held there, and the last state sent can be
    // compared with the snapshot without either changing.
    ASSERT_TRUE(eventually([&] { return asked.load(); }));
    const auto events = rec_->since(from);
    // Searches backwards, because other events may follow the last state.
    auto last = std::find_if(events.rbegin(), events.rend(), [](const Ev& ev) { return ev.name == "state"; });
    ASSERT_NE(last, events.rend());
    // The snapshot is encoded, parsed and written out again so that both sides have gone through
    // the same formatting and a difference in the text means a difference in content.
    EXPECT_EQ(last->data.dump(), json::parse(json::encode(e.snapshot()))->dump());
    ASSERT_TRUE(e.disconnect(Context::background()));
    // The hooks refer to variables of this round, so the flow is ended first and the hooks removed
    // after it, before those variables go away.
    backend_->set(backend_->onDisconnect, nullptr);
    backend_->set(backend_->onConnect, nullptr);
  }
}

TEST_F(FlowTest, ConcurrentConnectsLeaveOneFlow) {
  Engine& e = start();
  // Makes the tunnel start last long enough for two flows to overlap there if the engine let them.
  tunnel_->inner->upDelay = std::chrono::milliseconds(5);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { EXPECT_TRUE(e.connectMode(i % 2 ? "FR" : "DE", "vpn")); });
  for (auto& t : threads) t.join();
  // Connected by the one flow left, whose session the service did not end.
  ASSERT_TRUE(eventually([&] {
    // Being connected is not enough: one of the earlier flows may be up for a moment before it is
    // replaced. The session must also be missing from the ended ones.
    const State s = e.snapshot();
    const auto ended = backend_->disconnects();
    return s.status == kConnected && !s.sessionId.empty() &&
           std::find(ended.begin(), ended.end(), s.sessionId) == ended.end();
  }));
  // At no time were two tunnel starts under way together.
  EXPECT_EQ(tunnel_->maxInUp, 1);
  // Every session but the one in use was ended at the service.
  EXPECT_EQ(backend_->connects - int(backend_->disconnects().size()), 1);
}

// Shutting down takes down the tunnel and the kill switch on this machine but leaves the service
// and the sign-in alone, unlike a disconnect, which also ends the session there.
TEST_F(FlowTest, ShutdownWhileConnectedStopsEverythingLocally) {
  Engine& e = start();
  connect("FR");
  auto [ctx, cancel] = withCancel(Context::background());
  // The thread gets its own copy of the context; the engine's run returns once that context is
  // cancelled and the local clean-up is done, which the join waits for.
  std::thread runner([&, ctx = ctx] { e.run(ctx); });
  cancel();
  runner.join();
  EXPECT_FALSE(FlowTestAccess::flowRecorded(e));
  EXPECT_FALSE(tunnel_->isUp);
  EXPECT_FALSE(ks_->armed());
  EXPECT_TRUE(backend_->disconnects().empty());  // the service is not told
  EXPECT_FALSE(session_->get().token.empty());
}

// Once the shut-down has begun, a connect request still in flight can no longer start a flow: every
// round ends with nothing up, whichever of the two got first to the engine.
TEST_F(FlowTest, ConnectRacingTheShutDownStartsNothingAfterIt) {
  start();
  // The outcome of one race depends on the scheduler, so it is repeated to give both orders a
  // chance.
  for (int round = 0; round < 40; ++round) {
    Engine& e = restart();  // signed in with the same device
    auto [ctx, cancel] = withCancel(Context::background());
    // Holds both threads at the start line, so that the request and the shut-down begin as close
    // together as possible.
    std::atomic<bool> go{false};
    std::thread runner([&, ctx = ctx] {
      while (!go) std::this_thread::yield();
      e.run(ctx);
    });
    std::thread request([&] {
      while (!go) std::this_thread::yield();
      auto st = e.connectMode("FR", "vpn");
      if (!st) {
        // Either result is accepted: a connect that got in first is stopped by the shut-down, and
        // one that came later must be refused with this code.
        EXPECT_EQ(backend::findAPIError(st.error())->code, "shutting_down");
      }
    });
    go = true;
    cancel();
    request.join();
    runner.join();
    ASSERT_TRUE(e.waitIdle(10s));
    EXPECT_FALSE(FlowTestAccess::flowRecorded(e)) << "round " << round;
    EXPECT_FALSE(tunnel_->isUp) << "round " << round;
    EXPECT_FALSE(ks_->armed()) << "round " << round;
  }
  // After it, a connect is refused outright.
  Engine& e = *engine_;
  const int ups = tunnel_->ups;
  auto st = e.connectMode("FR", "vpn");
  ASSERT_FALSE(st);
  EXPECT_EQ(apiOf(st)->status, 503);
  EXPECT_EQ(apiOf(st)->code, "shutting_down");
  EXPECT_FALSE(FlowTestAccess::flowRecorded(e));
  ASSERT_TRUE(e.waitIdle(10s));
  EXPECT_EQ(tunnel_->ups, ups);
}

// An engine let go without its runner having shut down still puts the host's network back in order.
TEST_F(FlowTest, EngineGoingAwayBringsTheTunnelDown) {
  start();
  connect("FR");
  ASSERT_TRUE(tunnel_->isUp);
  ASSERT_TRUE(ks_->armed());
  // Lets the engine go while it is still connected and without its run having been called, so the
  // clean-up has to come from its own end of life.
  stop();
  EXPECT_FALSE(tunnel_->isUp);
  EXPECT_FALSE(ks_->armed());
}

// A tunnel whose host settings could not all be put back is logged, not ended in silence.
TEST_F(FlowTest, TeardownErrorsAreLogged) {
  Engine& e = start();
  connect("FR");
  // Makes bringing the tunnel down report a failure. The disconnect below must still succeed and
  // end in the disconnected state, with the failure in the log.
  tunnel_->downFails = [] { return Status(tormel::fail("networksetup -setdnsservers Wi-Fi : exit status 1")); };
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(e.disconnect(Context::background()));
  std::string log = ::testing::internal::GetCapturedStderr();
  // Removed again so that later clean-up does not meet the same failure.
  tunnel_->downFails = nullptr;
  EXPECT_NE(log.find("tunnel vpn : remise en état incomplète : networksetup -setdnsservers Wi-Fi"),
            std::string::npos)
      << log;
  EXPECT_EQ(e.snapshot().status, kDisconnected);
}

// Disconnecting while signed out changes nothing that the interface shows: still signed out.
TEST_F(FlowTest, DisconnectWhileSignedOutStaysSignedOut) {
  stop();
  Engine e(options());
  Recorder rec(e);
  // Succeeds and is announced although there was nothing to end, but the state must not become
  // "disconnected", which would suggest a signed-in user.
  ASSERT_TRUE(e.disconnect(Context::background()));
  EXPECT_EQ(e.snapshot().status, kSignedOut);
  EXPECT_TRUE(rec.waitFor("disconnected"));
}

// Signing in again while a session runs ends that session first, as a disconnect would.
TEST_F(FlowTest, SignInWhileConnectedEndsTheSessionFirst) {
  Engine& e = start();
  connect("FR");
  Mark from = rec_->mark();
  // Signing in does the whole work of a disconnect: event, tunnel, kill switch and the session at
  // the service.
  ASSERT_TRUE(e.verify(Context::background(), "a@b.c", "123456"));
  EXPECT_TRUE(rec_->waitFor("disconnected", from));
  State s = e.snapshot();
  EXPECT_EQ(s.status, kDisconnected);
  EXPECT_TRUE(s.user);
  EXPECT_FALSE(tunnel_->isUp);
  EXPECT_FALSE(ks_->armed());
  EXPECT_FALSE(s.killSwitch.active);
  EXPECT_EQ(backend_->disconnects().size(), 1u);
}

// A sign-in with another address replaces the device. A connect asked for meanwhile waits for it,
// so its session belongs to the new device and its receipt is signed, never refused.
TEST_F(FlowTest, ConnectDuringASignInUsesTheNewDevice) {
  // Holds a sign-in in the middle of registering its device, sends a connect meanwhile, and checks
  // which device the resulting session belongs to.
  Engine& e = start();
  std::mutex mu;
  std::condition_variable cv;
  bool registering = false;
  BlockedThread connecting;
  // Keeps the registration open until the connect has been seen either waiting or going past. The
  // second condition lets a connect that does not wait be caught by the checks below, not by a
  // timeout.
  backend_->set(backend_->onRegisterDevice, [&] {
    {
      std::lock_guard lk(mu);
      registering = true;
    }
    cv.notify_all();
    // The registration goes on once the connect below waits for the sign-in, or has reached the
    // service without waiting.
    EXPECT_TRUE(eventually([&] { return connecting.blockedNow() || backend_->connects > 0; }));
  });
  // Needs its own thread, because the hook holds the sign-in while this thread sends the connect.
  std::thread signIn([&] { EXPECT_TRUE(e.verify(Context::background(), "other@b.c", "123456")); });
  {
    std::unique_lock lk(mu);
    // Without this wait the connect could be sent before the sign-in had begun, and there would be
    // no overlap to check.
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return registering; }));
  }
  Mark from = rec_->mark();
  // Called directly before the connect, so that the blocking the hook looks for is that of the
  // connect itself.
  connecting.enter();
  ASSERT_TRUE(e.connectMode("FR", "vpn"));
  signIn.join();
  ASSERT_TRUE(rec_->waitForState("connected", from));
  ASSERT_TRUE(rec_->waitFor("receipt_signed", from));
  auto devices = backend_->connectDevices();
  // A single request at the service, and for the new device: the connect was not first sent with
  // the old one and then repeated.
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0], session_->get().deviceID);
  EXPECT_FALSE(devices[0].empty());
  EXPECT_EQ(backend_->refusedSignatures, 0);
}

TEST_F(FlowTest, ReceiptSigningGivesUpAfterFiveTries) {
  backend_->set(backend_->onReceipt, [](const Context&, const std::string&) {
    return Result<backend::Receipt>(tormel::fail(transportError("connection refused")));
  });
  Engine& e = start();
  const Ev conn = connect("FR");
  ASSERT_TRUE(e.disconnect(Context::background()));  // signing goes on after a disconnect
  // Five tries have four pauses between them, hence the loop from 1 to 4.
  for (int pause = 1; pause < 5; ++pause) advance(fastTiming().receiptRetry);
  // The engine becomes idle once signing has been given up, so the count below is final.
  ASSERT_TRUE(e.waitIdle(10s));
  EXPECT_EQ(backend_->receipts, 5);
  for (const auto& n : rec_->names(conn)) EXPECT_NE(n, "receipt_signed");
}

TEST_F(FlowTest, SimulationsGoToTheSimulator) {
  // Notes what it is asked before it answers, so a request that it refuses is recorded too.
  struct Recording : Simulator {
    std::vector<std::string> kinds;
    Status simulate(const std::string& kind) override {
      kinds.push_back(kind);
      if (kind == "bad") return fail("simulation inconnue : bad");
      return ok();
    }
  };
  Engine& without = start();
  // With no simulator supplied the request is refused instead of being ignored.
  auto st = without.simulate("offline");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "simulation indisponible");

  auto sim = std::make_shared<Recording>();
  auto o = options();
  o.sim = sim;
  Engine& with = start(o);
  EXPECT_TRUE(with.simulate("offline"));
  // The simulator's own message reaches the caller unchanged.
  EXPECT_EQ(with.simulate("bad").error().text(), "simulation inconnue : bad");
  EXPECT_EQ(sim->kinds, (std::vector<std::string>{"offline", "bad"}));
}

// A city is dropped when it repeats the one just before it, not when it occurs further back:
// Paris, Francfort, Paris keeps both ends.
TEST(Route, LeavesOutEmptyAndRepeatedCities) {
  GatewayInfo gw{.city = "Francfort"};
  auto pub = share(PublicIP{.city = "Paris"});
  EXPECT_EQ(buildRoute(pub, gw, {.city = "Paris"}), (std::vector<std::string>{"Paris", "Francfort", "Paris"}));
  EXPECT_EQ(buildRoute(pub, gw, {.city = "Francfort"}), (std::vector<std::string>{"Paris", "Francfort"}));
  EXPECT_EQ(buildRoute(nullptr, gw, {.city = ""}), (std::vector<std::string>{"Francfort"}));
  // An unknown city in a known public address keeps its empty place at the start, while the
  // gateway's empty city is left out. With no public address at all, as in the line above, the
  // start is missing.
  EXPECT_EQ(buildRoute(share(PublicIP{}), GatewayInfo{}, {.city = "Lima"}), (std::vector<std::string>{"", "Lima"}));
}

// Encoded, 31, 32 and 33 bytes all make 44 characters and differ in their padding: two signs, one
// and none. The length of the text therefore cannot tell them apart, and the decoded size has to
// be checked.
TEST(DecodeKey, AcceptsExactlyThirtyTwoPaddedBytes) {
  std::string good = base64Encode(std::string(32, 'x'));
  auto k = decodeKey(good);
  ASSERT_TRUE(k);
  EXPECT_EQ((*k)[0], 'x');
  // Removes the single padding sign and leaves the 32 bytes otherwise intact, to show that a key
  // without its padding is refused as well.
  std::string unpadded = good.substr(0, good.size() - 1);
  for (const std::string& bad : {base64Encode(std::string(31, 'x')), base64Encode(std::string(33, 'x')), unpadded,
                                  std::string(" ") + good, std::string()}) {
    auto r = decodeKey(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "clé publique de la passerelle invalide");
  }
}

}  // namespace
}  // namespace tormel::engine::flowtest
