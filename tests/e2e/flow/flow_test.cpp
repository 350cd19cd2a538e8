// Connections through the real core, simulated, followed on the event stream. The simulated periods
// are seconds (monitor 2 s, exit check 3 s, stale after 6 s, backoff from 3 s), so each scenario
// covers several behaviours in one run.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "../api/api_helpers.h"
#include "base/files.h"

namespace tormel::e2e {
namespace {

using namespace std::chrono_literals;

// One event of the stream with its data already parsed, so predicates and expectations share the
// same way of reading it.
struct Record {
  std::string event;
  json::Value data;
  // Everything is compared as text: the expectations below use "FR" for a string, but also "true",
  // "null", "0" and "[]" for values of other JSON types.
  std::string at(std::initializer_list<const char*> path) const { return textAt(data, path); }
  // The number at the path, or -1.
  int64_t num(std::initializer_list<const char*> path) const {
    // Only plain digits count as a number: "42" gives 42, while "", "null", "-5" and "1.5" all
    // give -1. A predicate such as num(...) > 0 therefore just stays false while the member is
    // absent or null.
    auto t = at(path);
    return !t.empty() && t.find_first_not_of("0123456789") == std::string::npos ? std::stoll(t) : -1;
  }
};

// The next record named `name` whose data satisfies pred; a failed test when none comes in time.
std::optional<Record> await(EventStream& s, const std::string& name, std::function<bool(const Record&)> pred = {},
                            std::chrono::milliseconds timeout = 20s) {
  // The deadline is fixed once, so records that pred refuses use up the same timeout instead of
  // restarting it.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast cuts to whole milliseconds, so a remainder below 1 ms already counts as expired.
    if (left <= 0ms) break;
    auto r = s.nextNamed(name, left);
    if (!r) break;
    auto v = json::parse(r->data);
    // A record whose data does not parse ends the wait at once, with the same failure message as a
    // timeout.
    if (!v) break;
    Record rec{r->event, *v};
    if (!pred || pred(rec)) return rec;
  }
  // ADD_FAILURE marks the test failed but lets it run on, and the fatal macros can't be used in a
  // function that returns a value. Callers therefore need ASSERT_TRUE on the result before they
  // dereference it.
  ADD_FAILURE() << "no \"" << name << "\" record in time";
  return std::nullopt;
}

// The lambda holds its own copy of want, since it outlives the argument it was made from.
std::function<bool(const Record&)> status(const std::string& want) {
  return [want](const Record& r) { return r.at({"status"}) == want; };
}

// A simulated core, signed in, with an event stream opened before the sign-in.
struct Session {
  explicit Session(std::map<std::string, std::string> env = {}) : core(env) {
    // A core on another data folder writes its token there.
    if (auto home = env.find("TORMEL_HOME"); home != env.end() && core.token.empty())
      core.token = readFile(home->second + "/api-token").value_or("");
    // Opened last, because it needs both the port and the final token. Being declared after core,
    // stream is also destroyed before it.
    stream = std::make_unique<EventStream>(core.port, core.token);
  }
  MockCore core;
  std::unique_ptr<EventStream> stream;
  // True only when the answer is 200 and the state in its body is already "disconnected", the
  // starting point the scenarios connect from.
  bool signIn() {
    auto r = e2e::signIn(core, "ana@example.org");
    return r.status == 200 && textAt(parsed(r), {"status"}) == "disconnected";
  }
  // Returns the HTTP status alone: 204 when the kind is accepted, 400 when it is unknown. Encoding
  // kind adds the quotes and escapes the body needs.
  int simulate(const std::string& kind) {
    return core.call("POST", "/dev/simulate", "{\"kind\":" + json::encode(kind) + "}").status;
  }
};

TEST(FlowE2E, ConnectSwitchOutageReconnectDisconnect) {
  Session s;
  ASSERT_FALSE(s.core.token.empty()) << s.core.proc->log();
  ASSERT_TRUE(s.signIn());
  EventStream& ev = *s.stream;

  // 202 only says the request was accepted; the progress and the outcome arrive on the stream.
  auto r = s.core.call("POST", "/connect", R"({"country":"FR"})");
  ASSERT_EQ(r.status, 202) << r.body;
  auto prep = await(ev, "state", status("preparing"));
  ASSERT_TRUE(prep);
  EXPECT_EQ(prep->at({"mode"}), "vpn");
  EXPECT_EQ(prep->at({"preparing", "alternatives"}), "[]");
  auto conn = await(ev, "state", status("connected"));
  ASSERT_TRUE(conn);
  // Kept for two later checks: the signed receipt must carry this id, and the reconnection after
  // the outage must not.
  const std::string sid = conn->at({"sessionId"});
  EXPECT_EQ(conn->at({"route"}), R"(["Paris","Francfort","Paris"])");
  EXPECT_EQ(conn->at({"killSwitch", "active"}), "true");
  auto connected = await(ev, "connected");
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->at({"country", "code"}), "FR");
  auto signedRec = await(ev, "receipt_signed");
  ASSERT_TRUE(signedRec);
  EXPECT_EQ(signedRec->at({"sessionId"}), sid);
  // Two readings are needed: the first shows that bytes are counted, the second, strictly greater,
  // that the counter keeps moving.
  auto stats = await(ev, "state", [](const Record& x) { return x.num({"stats", "rxBytes"}) > 0; });
  ASSERT_TRUE(stats);
  int64_t rx = stats->num({"stats", "rxBytes"});
  ASSERT_TRUE(await(ev, "state", [&](const Record& x) { return x.num({"stats", "rxBytes"}) > rx; }));

  ASSERT_EQ(s.simulate("relay_switch"), 204);
  auto sw = await(ev, "relay_switched", {}, 10s);
  ASSERT_TRUE(sw);
  EXPECT_EQ(sw->at({"to", "id"}), "relay-5307");
  EXPECT_EQ(sw->at({"tookMs"}), "400");
  EXPECT_EQ(textAt(parsed(s.core.call("GET", "/state")), {"switch", "to", "id"}), "relay-5307");

  ASSERT_EQ(s.simulate("offline"), 204);
  auto off = await(ev, "offline");
  ASSERT_TRUE(off);
  // Compares the whole serialized object, so an added member or a changed member order fails here
  // too.
  EXPECT_EQ(off->data.dump(), R"({"attempt":1,"retryInSeconds":3})");
  // Collects one value per offline state until the first state that is not offline. The offline
  // record announced 3 seconds, so the states read after it give "2", "1", "0", and the next one
  // must be "connected" directly, under a new session id. An intermediate status such as
  // "preparing" would end the loop and fail.
  std::vector<std::string> countdown;
  for (;;) {
    auto st = await(ev, "state");
    ASSERT_TRUE(st);
    if (st->at({"status"}) != "offline") {
      EXPECT_EQ(st->at({"status"}), "connected");
      EXPECT_NE(st->at({"sessionId"}), sid);
      EXPECT_EQ(st->at({"offline"}), "null");
      break;
    }
    // During the outage the chosen country stays in the state while the traffic counters are back
    // to zero.
    EXPECT_EQ(st->at({"country", "code"}), "FR");
    EXPECT_EQ(st->at({"stats", "rxBytes"}), "0");
    countdown.push_back(st->at({"offline", "retryInSeconds"}));
  }
  EXPECT_EQ(countdown, (std::vector<std::string>{"2", "1", "0"}));
  ASSERT_TRUE(await(ev, "connected"));

  // Unlike /connect, this answers 200 with the resulting state in the body, so the checks need not
  // wait for the stream.
  r = s.core.call("POST", "/disconnect");
  ASSERT_EQ(r.status, 200);
  auto state = parsed(r);
  EXPECT_EQ(textAt(state, {"status"}), "disconnected");
  EXPECT_EQ(textAt(state, {"killSwitch", "active"}), "false");
  EXPECT_EQ(textAt(state, {"country"}), "null");
  auto dis = await(ev, "disconnected");
  ASSERT_TRUE(dis);
  EXPECT_EQ(dis->data.dump(), "{}");
}

TEST(FlowE2E, OnDemandCountryShowsItsStartUp) {
  Session s;
  ASSERT_FALSE(s.core.token.empty()) << s.core.proc->log();
  ASSERT_TRUE(s.signIn());
  EventStream& ev = *s.stream;
  ASSERT_EQ(s.core.call("POST", "/connect", R"({"country":"KR","mode":"vpn"})").status, 202);
  // An absent or null estimate reads as -1, so this waits for the first record with a real one.
  auto eta = await(ev, "state", [](const Record& x) { return x.num({"preparing", "etaSeconds"}) > 0; });
  ASSERT_TRUE(eta);
  EXPECT_EQ(eta->at({"status"}), "preparing");
  // Searches the serialized steps for a finished step with its duration. The match needs compact
  // JSON with "ms" right after "state", so reordering those members would make the wait time out.
  auto step = await(ev, "state", [](const Record& x) {
    return x.at({"preparing", "steps"}).find(R"("state":"done","ms":)") != std::string::npos;
  });
  ASSERT_TRUE(step);
  auto conn = await(ev, "state", status("connected"));
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->at({"gateway", "id"}), "dem-kr");
  EXPECT_EQ(conn->at({"preparing"}), "null");
}

TEST(FlowE2E, FailingCountryOffersAlternativesUntilCancelled) {
  Session s;
  ASSERT_FALSE(s.core.token.empty()) << s.core.proc->log();
  ASSERT_TRUE(s.signIn());
  EventStream& ev = *s.stream;
  ASSERT_EQ(s.core.call("POST", "/connect", R"({"country":"PE"})").status, 202);
  auto pf = await(ev, "provision_failed");
  ASSERT_TRUE(pf);
  EXPECT_EQ(pf->at({"country", "code"}), "PE");
  // A failed start-up does not leave the preparation: the status stays "preparing" with failed
  // set, until the user cancels.
  auto state = parsed(s.core.call("GET", "/state"));
  EXPECT_EQ(textAt(state, {"status"}), "preparing");
  EXPECT_EQ(textAt(state, {"preparing", "failed"}), "true");
  auto alternatives = state.find("preparing")->find("alternatives");
  ASSERT_TRUE(alternatives && alternatives->isArray());
  std::vector<std::string> codes;
  for (const auto& a : alternatives->items()) codes.push_back(textAt(a, {"code"}));
  // Vectors compare element by element, so the order of the proposals is checked as well as their
  // content.
  EXPECT_EQ(codes, (std::vector<std::string>{"CO", "CL", "BR"}));

  auto r = s.core.call("POST", "/connect/cancel");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(textAt(parsed(r), {"status"}), "disconnected");
  EXPECT_EQ(textAt(parsed(r), {"error"}), "null");
  ASSERT_TRUE(await(ev, "disconnected"));
  // Cancel outside the preparation changes nothing.
  r = s.core.call("POST", "/connect/cancel");
  EXPECT_EQ(textAt(parsed(r), {"status"}), "disconnected");
}

TEST(FlowE2E, RefusedGatewayBlocksBehindTheKillSwitch) {
  Session s;
  ASSERT_FALSE(s.core.token.empty()) << s.core.proc->log();
  ASSERT_TRUE(s.signIn());
  EventStream& ev = *s.stream;
  // Set before connecting, so that the refusal meets the coming connection.
  ASSERT_EQ(s.simulate("verify_fail"), 204);
  ASSERT_EQ(s.core.call("POST", "/connect", R"({"country":"FR"})").status, 202);
  auto blocked = await(ev, "state", status("blocked"));
  ASSERT_TRUE(blocked);
  // Blocked means no gateway while the kill switch stays active, unlike a disconnection, which
  // releases it.
  EXPECT_EQ(blocked->at({"killSwitch", "active"}), "true");
  EXPECT_EQ(blocked->at({"gateway"}), "null");
  auto vf = await(ev, "verification_failed");
  ASSERT_TRUE(vf);
  EXPECT_EQ(vf->at({"reason"}), "not_in_registry");
  EXPECT_EQ(vf->at({"gatewayId"}), "fra-07");
  // The next connection is verified again and succeeds.
  ASSERT_EQ(s.core.call("POST", "/connect", R"({"country":"FR"})").status, 202);
  // No new simulate call precedes this, which shows that the simulated refusal applied to one
  // connection only.
  ASSERT_TRUE(await(ev, "state", status("connected")));
}

TEST(FlowE2E, BadRequestsAndUnknownCountries) {
  Session s;
  ASSERT_FALSE(s.core.token.empty()) << s.core.proc->log();
  // Requests sent before the sign-in. A wrong mode ("VPN" in capitals) or a country of the wrong
  // type gets 400 even without a session; only the well-formed request reaches the 401.
  // /dev/simulate answers without a sign-in, repeats the unknown kind in its error, and treats an
  // empty body as an empty kind.
  struct Case {
    std::string path, body;
    int status;
    std::string answer;
  } before[] = {
      {"/connect", R"({"country":"FR","mode":"VPN"})", 400, errorBody("invalid_mode")},
      {"/connect", R"({"country":"FR"})", 401, errorBody("unauthorized")},
      {"/connect", R"({"country":5})", 400, errorBody("invalid_json")},
      {"/dev/simulate", R"({"kind":"Offline"})", 400, errorBody("simulation inconnue : Offline")},
      {"/dev/simulate", "", 400, errorBody("simulation inconnue : ")},
  };
  // EXPECT rather than ASSERT, so one wrong answer does not hide the rows after it; the trace
  // names the body at fault.
  for (const auto& c : before) {
    SCOPED_TRACE(c.body);
    auto r = s.core.call("POST", c.path, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
  }
  ASSERT_TRUE(s.signIn());
  auto r = s.core.call("POST", "/connect", R"({"country":""})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, errorBody("country_required"));

  EventStream& ev = *s.stream;
  // A country code that is not empty is accepted with 202 even if unknown; the refusal then comes
  // as an error record, and the state keeps its code.
  ASSERT_EQ(s.core.call("POST", "/connect", R"({"country":"ZZ"})").status, 202);
  auto err = await(ev, "error");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->data.dump(), R"({"code":"unknown_country","message":"pays inconnu"})");
  auto state = parsed(s.core.call("GET", "/state"));
  EXPECT_EQ(textAt(state, {"status"}), "disconnected");
  EXPECT_EQ(textAt(state, {"error", "code"}), "unknown_country");
  EXPECT_EQ(textAt(state, {"killSwitch", "active"}), "false");
}

TEST(FlowE2E, RestartKeepsTheLastSessionAndSignOutForgetsIt) {
  auto first = std::make_unique<Session>();
  ASSERT_FALSE(first->core.token.empty()) << first->core.proc->log();
  ASSERT_TRUE(first->signIn());
  ASSERT_EQ(first->core.call("GET", "/verification").body, "null\n");
  EXPECT_EQ(first->core.call("GET", "/receipt").body, errorBody("no_session"));
  ASSERT_EQ(first->core.call("POST", "/connect", R"({"country":"FR"})").status, 202);
  auto conn = await(*first->stream, "state", status("connected"));
  ASSERT_TRUE(conn);
  const std::string sid = conn->at({"sessionId"});
  // The checks below include the receipt's hash and signatures, so the signing must have happened
  // before they are read.
  ASSERT_TRUE(await(*first->stream, "receipt_signed"));

  auto live = parsed(first->core.call("GET", "/verification"));
  EXPECT_EQ(textAt(live, {"live"}), "true");
  EXPECT_EQ(textAt(live, {"sessionId"}), sid);
  std::vector<std::string> checks;
  // Flattens each check to "key=state", for example "anchor=pending", so one comparison covers
  // names, results and order.
  for (const auto& c : live.find("checks")->items()) checks.push_back(textAt(c, {"key"}) + "=" + textAt(c, {"state"}));
  EXPECT_EQ(checks, (std::vector<std::string>{"registryVersion=ok", "measurement=ok", "attestationReport=unchecked",
                                              "receiptHash=ok", "deviceSignature=ok", "registrySignature=ok",
                                              "anchor=pending"}));
  auto receipt = parsed(first->core.call("GET", "/receipt"));
  EXPECT_EQ(textAt(receipt, {"sessionId"}), sid);
  EXPECT_EQ(textAt(receipt, {"signedByDevice"}), "true");

  const std::string home = first->core.dataDir();
  first->core.proc->signal(SIGTERM);
  // Waiting for a clean exit ensures the first core is done with the folder before its file is
  // looked for and a second core starts on it.
  ASSERT_EQ(first->core.proc->waitExit(15s), 0) << first->core.proc->log();
  ASSERT_TRUE(std::filesystem::exists(home + "/last-session.json"));

  // With TORMEL_HOME set to the old folder, Session takes the token from the api-token file there.
  // Nobody signs in on this core before the verification is read, so the session it reports comes
  // from the saved data, with live now false.
  Session second({{"TORMEL_HOME", home}});
  ASSERT_FALSE(second.core.token.empty()) << second.core.proc->log();
  auto after = parsed(second.core.call("GET", "/verification"));
  EXPECT_EQ(textAt(after, {"sessionId"}), sid);
  EXPECT_EQ(textAt(after, {"live"}), "false");
  EXPECT_EQ(textAt(after, {"gateway", "id"}), "fra-07");
  // The new simulated service no longer knows the session: the receipt checks cannot run.
  EXPECT_EQ(textAt(after, {"receipt"}), "null");

  // Signing out must clear both the answer the running core gives and the file, or the next start
  // would bring the session back.
  ASSERT_EQ(second.core.call("POST", "/logout").status, 204);
  EXPECT_EQ(second.core.call("GET", "/verification").body, "null\n");
  EXPECT_FALSE(std::filesystem::exists(home + "/last-session.json"));
}

}  // namespace
}  // namespace tormel::e2e
