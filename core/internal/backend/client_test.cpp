/*
 * Runs the REST client against a scripted loopback service and checks both ends of an exchange:
 * the request as it arrived and the value or error handed back. A test sets the answer, makes the
 * call, then reads the recorded requests. The cases cover the shape of requests, the turning of
 * answers into values, decode errors or APIErrors, and calls that end without an answer.
 * isTransport, isDecode and findAPIError tell the kinds of error apart, so several tests also
 * assert what an error is not. Where a service and a client share a scope, the service is declared
 * first and therefore outlives the client.
 */
#include "backend/client.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <thread>

#include "backend/fake_service_test.h"

namespace tormel::backend {
namespace {

using testing::FakeService;
using testing::Request;
using testing::Response;

// Passed as is where the end of a call is not under test; the cancellation and deadline tests
// derive their own contexts from it.
const Context bg = Context::background();

// Leaves the headers at Response's default, so the answer carries a JSON content type.
Response json200(std::string body) { return Response{.status = 200, .body = std::move(body)}; }

// ---------------------------------------------------------------- the endpoints

struct EndpointCase {
  // Printed through SCOPED_TRACE, so a failure inside the shared loop names its case.
  const char* name;
  std::function<void(Client&)> call;  // makes the call and checks its result
  const char* method;
  // The target as it must arrive on the wire, already escaped: the ID "a/b c" has to show up as
  // "a%2Fb%20c".
  const char* path;
  // Compared as exact text, so the order of the keys and the absence of unset ones are part of the
  // expectation.
  std::optional<std::string> body;  // nullopt: no body
  std::string answer;
};

// One table row per operation: the lambda checks the decoded result, and the loop at the end
// checks the request it caused. A new endpoint needs only a new row. An empty answer makes the
// service reply 204, which suits operations that return just a Status.
TEST(Client, EveryEndpoint) {
  const Gateway gw{"gw", "Paris", "203.0.113.1:51820", "cGs=", {"1.0", "m", "", false}};
  const std::vector<EndpointCase> cases = {
      {"requestCode", [](Client& c) { ASSERT_TRUE(c.requestCode(bg, "a@b.fr", "en")); }, "POST", "/api/auth/code",
       R"({"email":"a@b.fr","lang":"en"})", ""},
      {"verify",
       [](Client& c) {
         auto r = c.verify(bg, "a@b.fr", "123456", "Mac de A");
         ASSERT_TRUE(r) << r.error().text();
         EXPECT_EQ(r->token, "tok");
         EXPECT_EQ(r->user.email, "a@b.fr");
         EXPECT_EQ(r->user.devices.max, 5);
       },
       "POST", "/api/auth/verify", R"({"client":"app","email":"a@b.fr","code":"123456","deviceName":"Mac de A"})",
       R"({"user":{"id":"u","email":"a@b.fr","devices":{"used":1,"max":5}},"token":"tok"})"},
      {"logout", [](Client& c) { ASSERT_TRUE(c.logout(bg)); }, "POST", "/api/auth/logout", std::nullopt, ""},
      {"me",
       [](Client& c) {
         auto r = c.me(bg);
         ASSERT_TRUE(r) << r.error().text();
         // The fields are positional. The answer has no key for the fourth one, which therefore
         // keeps false.
         EXPECT_EQ(*r, (User{"u", "a@b.fr", "premium", false, 12, {1, 5}, "2025-01-01"}));
       },
       "GET", "/api/me", std::nullopt,
       R"({"id":"u","email":"a@b.fr","plan":"premium","credits":12,"devices":{"used":1,"max":5},)"
       R"("renewsAt":"2025-01-01"})"},
      {"devices",
       [](Client& c) {
         auto r = c.devices(bg);
         ASSERT_TRUE(r) << r.error().text();
         // The second object lacks "lastSeenAt" and "current"; missing keys give "" and false, not
         // a decode error.
         EXPECT_EQ(*r, (std::vector<Device>{{"d1", "Mac", "macos", "t", true}, {"d2", "PC", "windows", "", false}}));
       },
       "GET", "/api/devices", std::nullopt,
       R"([{"id":"d1","name":"Mac","platform":"macos","lastSeenAt":"t","current":true},)"
       R"({"id":"d2","name":"PC","platform":"windows"}])"},
      {"registerDevice",
       [](Client& c) {
         auto r = c.registerDevice(bg, DeviceRegistration{"Mac", "macos", "cHVi", "c2ln"});
         ASSERT_TRUE(r) << r.error().text();
         EXPECT_EQ(*r, "d9");
       },
       "POST", "/api/devices", R"({"name":"Mac","platform":"macos","publicKey":"cHVi","signingKey":"c2ln"})",
       R"({"id":"d9"})"},
      {"deleteDevice", [](Client& c) { ASSERT_TRUE(c.deleteDevice(bg, "a/b c")); }, "DELETE",
       "/api/devices/a%2Fb%20c", std::nullopt, ""},
      {"countries",
       [](Client& c) {
         auto r = c.countries(bg);
         ASSERT_TRUE(r) << r.error().text();
         ASSERT_EQ(r->size(), 1u);
         EXPECT_EQ((*r)[0].code, "FR");
         EXPECT_EQ((*r)[0].modes, (std::vector<std::string>{"vpn"}));
       },
       "GET", "/api/countries", std::nullopt, R"([{"code":"FR","source":"server","modes":["vpn"]}])"},
      {"connect with a mode",
       [&](Client& c) {
         // The fourth argument is the mode. The next row passes "" and expects the "mode" key to
         // be gone from the body, not sent as an empty string.
         auto r = c.connect(bg, "d1", "FR", "proxy");
         ASSERT_TRUE(r) << r.error().text();
         EXPECT_EQ(r->sessionID, "s1");
         EXPECT_EQ(r->gateway, gw);
         EXPECT_EQ(r->tunnel.dns, (std::vector<std::string>{"10.0.0.1"}));
       },
       "POST", "/api/connect", R"({"deviceId":"d1","country":"FR","mode":"proxy"})",
       R"({"sessionId":"s1","status":"ready","gateway":{"id":"gw","city":"Paris","endpoint":"203.0.113.1:51820",)"
       R"("publicKey":"cGs=","attestation":{"version":"1.0","measurement":"m"}},"tunnel":{"dns":["10.0.0.1"]}})"},
      {"connect without a mode sends only device and country",
       [](Client& c) { ASSERT_TRUE(c.connect(bg, "d1", "FR", "")); }, "POST", "/api/connect",
       R"({"deviceId":"d1","country":"FR"})", R"({"sessionId":"s1","status":"provisioning"})"},
      {"connectStatus",
       [](Client& c) {
         auto r = c.connectStatus(bg, "s 1");
         ASSERT_TRUE(r) << r.error().text();
         EXPECT_EQ(r->status, "ready");
         EXPECT_EQ(r->lostPackets, 0);
         // The answer has no such key, and an absent value must stay distinguishable from a zero.
         EXPECT_FALSE(r->switchMs.has_value());
       },
       "GET", "/api/connect/s%201", std::nullopt, R"({"status":"ready","lostPackets":0})"},
      {"reject", [](Client& c) { ASSERT_TRUE(c.reject(bg, "s1", "measurement_mismatch")); }, "POST",
       "/api/connect/s1/reject", R"({"reason":"measurement_mismatch"})", ""},
      {"disconnect", [](Client& c) { ASSERT_TRUE(c.disconnect(bg, "s1")); }, "POST", "/api/disconnect",
       R"({"sessionId":"s1"})", ""},
      {"signReceipt", [](Client& c) { ASSERT_TRUE(c.signReceipt(bg, "s1", "c2ln+/==")); }, "POST",
       "/api/sessions/s1/sign", R"({"signature":"c2ln+/=="})", ""},
      {"receipt",
       [](Client& c) {
         // A colon may stand in a path segment, so "s:1" arrives unchanged, whereas the space in
         // "s 1" of connectStatus becomes "%20".
         auto r = c.receipt(bg, "s:1");
         ASSERT_TRUE(r) << r.error().text();
         EXPECT_EQ(r->hash, "ab");
         ASSERT_TRUE(r->anchor.has_value());
         EXPECT_EQ(r->anchor->proof, (std::vector<anchor::Step>{{"h", true}}));
       },
       "GET", "/api/sessions/s:1/receipt", std::nullopt,
       R"({"hash":"ab","anchor":{"block":1,"proof":[{"hash":"h","left":true}]}})"},
      {"relay",
       [](Client& c) {
         auto r = c.relay(bg);
         ASSERT_TRUE(r) << r.error().text();
         EXPECT_EQ(*r, (RelayStatus{true, 5, 1.25, 2, 3, 40, 4}));
       },
       "GET", "/api/relay", std::nullopt,
       R"({"enabled":true,"capGb":5,"todayGb":1.25,"peers":2,"signedToday":3,"credits":40,"creditsToday":4})"},
      {"setRelay", [](Client& c) { ASSERT_TRUE(c.setRelay(bg, RelayUpdate{true, 2.5, "d1", true})); }, "PUT",
       "/api/relay", R"({"enabled":true,"capGb":2.5,"deviceId":"d1","consent":true})", ""},
      {"heartbeat",
       [](Client& c) {
         // The empty third field and the false fourth one do not appear in the expected body,
         // while both byte counts do.
         auto r = c.heartbeat(bg, Heartbeat{"d1", "wifi", "", false, 10, 20});
         ASSERT_TRUE(r) << r.error().text();
         EXPECT_EQ(*r, "serve");
       },
       "POST", "/api/relay/heartbeat", R"({"deviceId":"d1","network":"wifi","bytesUp":10,"bytesDown":20})",
       R"({"action":"serve"})"},
      {"redeem",
       [](Client& c) {
         auto r = c.redeem(bg, "month");
         ASSERT_TRUE(r) << r.error().text();
         EXPECT_EQ(*r, 17);
       },
       "POST", "/api/credits/redeem", R"({"reward":"month"})", R"({"balance":17})"},
      {"versions",
       [](Client& c) {
         auto r = c.versions(bg);
         ASSERT_TRUE(r) << r.error().text();
         ASSERT_EQ(r->size(), 2u);
         EXPECT_EQ((*r)[0].version, "2.0");
         EXPECT_EQ((*r)[1].sourceURL, "https://example.org");
       },
       "GET", "/api/registry/versions", std::nullopt,
       R"([{"version":"2.0","current":true},{"version":"1.0","sourceUrl":"https://example.org"}])"},
      {"plans",
       [](Client& c) {
         auto r = c.plans(bg);
         ASSERT_TRUE(r) << r.error().text();
         EXPECT_EQ(*r, (std::vector<Plan>{{"p", "Premium", 999, "month", true, 5, true}}));
       },
       "GET", "/api/plans", std::nullopt,
       R"([{"id":"p","label":"Premium","priceCents":999,"interval":"month","recommended":true,)"
       R"("maxDevices":5,"allCountries":true}])"},
      {"checkout",
       [](Client& c) {
         auto r = c.checkout(bg, "premium-year");
         ASSERT_TRUE(r) << r.error().text();
         EXPECT_EQ(*r, "https://pay.example/x");
       },
       "POST", "/api/checkout", R"({"plan":"premium-year"})", R"({"url":"https://pay.example/x"})"},
      {"portal",
       [](Client& c) {
         auto r = c.portal(bg);
         ASSERT_TRUE(r) << r.error().text();
         EXPECT_EQ(*r, "https://portal.example/");
       },
       "POST", "/api/portal", std::nullopt, R"({"url":"https://portal.example/"})"},
  };
  // One service and one client serve all rows, so a row must not leave state behind, such as a
  // token: the loop expects no Authorization header.
  FakeService svc;
  Client client(svc.url());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc.answer(c.answer.empty() ? Response{.status = 204} : json200(c.answer));
    // The service keeps its whole history, so the count before the call is needed to prove that
    // the call made exactly one request.
    size_t before = svc.requests().size();
    // An ASSERT that fails inside the lambda leaves only the lambda; the request checks below
    // still run for that row.
    c.call(client);
    auto reqs = svc.requests();
    ASSERT_EQ(reqs.size(), before + 1);
    const Request& r = reqs.back();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.path);
    EXPECT_EQ(r.header("accept"), "application/json");
    EXPECT_FALSE(r.header("expect").has_value());
    EXPECT_FALSE(r.header("authorization").has_value());
    if (c.body) {
      EXPECT_EQ(r.body, *c.body);
      EXPECT_EQ(r.header("content-type"), "application/json");
    } else {
      EXPECT_EQ(r.body, "");
      // Without a body there must be no content type either, even for a POST such as logout or
      // portal.
      EXPECT_FALSE(r.header("content-type").has_value());
    }
  }
}

// A client that announces a large body with "Expect: 100-continue" holds it back while it waits
// for an interim answer. FakeService never sends one, so the header must be absent at any size;
// the table above checks it for small bodies.
TEST(Client, LargeBodiesGoWithoutExpectContinue) {
  FakeService svc;
  svc.answer(json200(R"({"id":"d1"})"));
  Client client(svc.url());
  // 2 << 20 is 2,097,152 bytes of name, which also forces the service to put the body together
  // from many reads.
  DeviceRegistration reg{std::string(2 << 20, 'n'), "macos", "cHVi", "c2ln"};
  auto r = client.registerDevice(bg, reg);
  ASSERT_TRUE(r) << r.error().text();
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].header("expect").has_value());
  // Both sides use the same encoder, so this proves that nothing was lost or changed on the way.
  // The key names are pinned by the registerDevice row above.
  EXPECT_EQ(reqs[0].body, json::encode(reg));
}

// relayHub is part of the Backend interface, but this client has to fail it locally, without
// contacting the service.
TEST(Client, RelayHubHasNoRequest) {
  FakeService svc;
  Client client(svc.url());
  EXPECT_FALSE(client.relayHub(bg, "x"));
  EXPECT_TRUE(svc.requests().empty());
}

TEST(Client, BearerTokenFollowsSetToken) {
  FakeService svc;
  // An empty object decodes into a User with default fields, enough for calls where only the
  // request matters.
  svc.answer(json200("{}"));
  Client client(svc.url());
  ASSERT_TRUE(client.me(bg));
  client.setToken("abc.DEF-123");
  ASSERT_TRUE(client.me(bg));
  ASSERT_TRUE(client.setRelay(bg, RelayUpdate{}));
  // An empty token must remove the header altogether, not send "Bearer " with nothing after it.
  client.setToken("");
  ASSERT_TRUE(client.me(bg));
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_FALSE(reqs[0].header("authorization").has_value());
  EXPECT_EQ(reqs[1].header("authorization"), "Bearer abc.DEF-123");
  EXPECT_EQ(reqs[2].header("authorization"), "Bearer abc.DEF-123");
  EXPECT_FALSE(reqs[3].header("authorization").has_value());
}

// The base may carry trailing slashes and a path prefix; the join must give exactly one slash.
// With "/prefix/" the target is "/prefix/api/me", not "/prefix//api/me".
TEST(Client, BaseURL) {
  FakeService svc;
  svc.answer(json200("{}"));
  struct Case {
    std::string base;
    const char* path;
  };
  const Case cases[] = {
      {svc.url(), "/api/me"},
      {svc.url() + "/", "/api/me"},
      {svc.url() + "///", "/api/me"},
      {svc.url() + "/prefix/", "/prefix/api/me"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto client = NewClient(c.base);
    ASSERT_TRUE(client->me(bg));
    EXPECT_EQ(svc.requests().back().target, c.path);
  }
}

// Three calls that fail before anything is sent: a value without a JSON form, a token that cannot
// stand in a header, and a base that does not parse. None may count as a transport error, since
// the network was never involved.
TEST(Client, RequestsThatCannotBeBuiltSendNothing) {
  FakeService svc;
  Client good(svc.url());
  // JSON has no notation for NaN, so encoding the body has to fail.
  auto s = good.setRelay(bg, RelayUpdate{true, std::numeric_limits<double>::quiet_NaN(), "d1", true});
  ASSERT_FALSE(s);
  EXPECT_FALSE(isTransport(s.error()));
  EXPECT_TRUE(svc.requests().empty());

  // A line break would end the Authorization header and start another one, so the call must fail
  // instead of sending the token.
  good.setToken("tok\r\nX-Injected: 1");
  auto t = good.me(bg);
  ASSERT_FALSE(t);
  EXPECT_FALSE(isTransport(t.error()));
  EXPECT_TRUE(svc.requests().empty());

  // The bracket of the IPv6 address is never closed. The constructor accepts the base and the
  // error appears with the first call.
  Client bad("http://[::1");
  auto r = bad.me(bg);
  ASSERT_FALSE(r);
  EXPECT_FALSE(isTransport(r.error()));
  EXPECT_EQ(findAPIError(r.error()), nullptr);
}

// The host comes back without port, path or the brackets around an IPv6 address. A base from which
// no host can be read gives "" instead of an error.
TEST(Client, Host) {
  struct Case {
    const char* base;
    const char* want;
  };
  const Case cases[] = {
      {"https://api.tormel.example", "api.tormel.example"},
      {"https://api.tormel.example:8443/v1/", "api.tormel.example"},
      {"http://127.0.0.1:9000", "127.0.0.1"},
      {"https://[2001:db8::1]:443/", "2001:db8::1"},
      {"https://[::1]", "::1"},
      {"", ""},
      {"not a url", ""},
      {"http://[::1", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Client(c.base).host(), c.want) << c.base;
}

TEST(Client, PathEscape) {
  struct Case {
    const char* in;
    const char* want;
  };
  // "/" has to be escaped, or an ID could add a path segment, and "%" as well, or an ID containing
  // "%2F" would read as an escape. Escaping works on bytes: "é" is C3 A9 in UTF-8 and becomes
  // "%C3%A9".
  const Case cases[] = {
      {"abcXYZ019-_.~", "abcXYZ019-_.~"},
      {":@&=+$", ":@&=+$"},
      {"a/b c", "a%2Fb%20c"},
      {"?;,#%", "%3F%3B%2C%23%25"},
      {"é", "%C3%A9"},
      {"", ""},
      {"\x01\x7f\xff", "%01%7F%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(pathEscape(c.in), c.want) << c.in;
}

// ---------------------------------------------------------------- answers

TEST(Client, RefusalsBecomeAPIErrors) {
  struct Case {
    const char* name;
    Response resp;
    int status;
    const char* code;
    // What error.text() gives: the code when the body supplied one, otherwise "erreur " and the
    // status, as in "erreur 502" for the HTML page.
    const char* text;
  };
  const Case cases[] = {
      {"code from the error key; message key ignored",
       Response{.status = 404, .body = R"({"error":"not_found","message":"x"})"}, 404, "not_found", "not_found"},
      {"401", Response{.status = 401, .body = R"({"error":"unauthorized"})"}, 401, "unauthorized", "unauthorized"},
      {"HTML page", Response{.status = 502, .body = "<html><body>Bad Gateway</body></html>",
                             .headers = {{"Content-Type", "text/html"}}},
       502, "", "erreur 502"},
      {"empty body", Response{.status = 503}, 503, "", "erreur 503"},
      {"error of a wrong type", Response{.status = 400, .body = R"({"error":5})"}, 400, "", "erreur 400"},
      {"keys in another case", Response{.status = 402, .body = R"({"ERROR":"payment_required"})"}, 402,
       "payment_required", "payment_required"},
      {"truncated JSON", Response{.status = 403, .body = R"({"error":"forb)"}, 403, "", "erreur 403"},
  };
  FakeService svc;
  Client client(svc.url());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc.answer(c.resp);
    auto r = client.me(bg);
    ASSERT_FALSE(r);
    const APIError* e = findAPIError(r.error());
    ASSERT_NE(e, nullptr) << r.error().text();
    EXPECT_EQ(e->status, c.status);
    EXPECT_EQ(e->code, c.code);
    // The message repeats the code, and both stay empty when the body has no usable "error"
    // string. The fallback text must therefore not be looked for in these fields.
    EXPECT_EQ(e->message, c.code);
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_EQ(IsUnauthorized(r.error()), c.status == 401);
    EXPECT_FALSE(isTransport(r.error()));
    // Operations without an answer report refusals too.
    auto s = client.logout(bg);
    ASSERT_FALSE(s);
    ASSERT_NE(findAPIError(s.error()), nullptr);
    EXPECT_EQ(findAPIError(s.error())->status, c.status);
  }
}

TEST(Client, SuccessfulAnswers) {
  // The wrapper adds 7 bytes in front and 2 behind, so the body is 9 bytes over the limit. Reading
  // stops before the closing quote, and what remains is not valid JSON.
  const std::string big = R"({"id":")" + std::string(kMaxAnswerBytes, 'x') + R"("})";
  struct Case {
    const char* name;
    Response resp;
    bool decodeError;
    // Compared only when decodeError is false. An answer with nothing to decode, such as 204 or
    // the empty 302, gives a default User.
    User want;
  };
  const Case cases[] = {
      {"204", Response{.status = 204}, false, {}},
      {"200 with an empty body", Response{.status = 200}, false, {}},
      {"content type not examined", Response{.status = 200, .body = R"({"id":"u"})", .headers = {}}, false,
       User{.id = "u"}},
      {"201", Response{.status = 201, .body = R"({"id":"u"})"}, false, User{.id = "u"}},
      {"redirects are not followed",
       Response{.status = 302, .headers = {{"Location", "/api/elsewhere"}}}, false, {}},
      {"invalid UTF-8 is replaced", Response{.status = 200, .body = "{\"email\":\"a\xff@b\"}"}, false,
       User{.email = "a\xef\xbf\xbd@b"}},
      {"not JSON", Response{.status = 200, .body = "<html></html>"}, true, {}},
      {"wrong shape", Response{.status = 200, .body = R"(["u"])"}, true, {}},
      {"wrong type", Response{.status = 200, .body = R"({"credits":"12"})"}, true, {}},
      {"cut at 4 MiB", Response{.status = 200, .body = big}, true, {}},
  };
  FakeService svc;
  Client client(svc.url());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc.answer(c.resp);
    size_t before = svc.requests().size();
    auto r = client.me(bg);
    // For the 302 row this shows that the Location was not requested; a followed redirect would
    // have added a second request.
    EXPECT_EQ(svc.requests().size(), before + 1);
    if (c.decodeError) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(isDecode(r.error())) << r.error().text();
      EXPECT_FALSE(isTransport(r.error()));
      EXPECT_EQ(findAPIError(r.error()), nullptr);
    } else {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(Client, AnswersUpToTheLimitAreRead) {
  // The wrapper {"id":""} is 9 bytes long, so the name takes 4,194,304 - 9 = 4,194,295 bytes and
  // the whole body lands exactly on the limit.
  const std::string name(kMaxAnswerBytes - std::string(R"({"id":""})").size(), 'n');
  FakeService svc;
  svc.answer(json200(R"({"id":")" + name + R"("})"));
  Client client(svc.url());
  auto r = client.me(bg);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->id, name);
  // Without an answer to read, a long body is no error.
  svc.answer(json200(std::string(kMaxAnswerBytes + 1000, ' ')));
  EXPECT_TRUE(client.logout(bg));
}

TEST(Client, VerifyWithAnEmptyBodyGivesEmptyResults) {
  FakeService svc;
  svc.answer(Response{.status = 200});
  Client client(svc.url());
  auto r = client.verify(bg, "a@b.fr", "1", "Mac");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->token, "");
  EXPECT_EQ(r->user, User{});
}

// ---------------------------------------------------------------- transport

TEST(Client, RefusedConnectionIsATransportError) {
  // The port of a service that has already stopped is used, because a connection to a port without
  // a listener is refused at once.
  int port;
  {
    FakeService gone;
    port = gone.port();
  }
  Client client("http://127.0.0.1:" + std::to_string(port));
  auto r = client.me(bg);
  ASSERT_FALSE(r);
  EXPECT_TRUE(isTransport(r.error())) << r.error().text();
  EXPECT_EQ(findAPIError(r.error()), nullptr);
  EXPECT_FALSE(IsUnauthorized(r.error()));
}

TEST(Client, ServiceThatNeverAnswersTimesOut) {
  FakeService svc;
  svc.answer(Response{.hang = true});
  // The short limit keeps the test quick; the default would hold it for 20 seconds.
  Client client(svc.url(), Client::Options{.timeout = std::chrono::milliseconds(200)});
  auto r = client.me(bg);
  ASSERT_FALSE(r);
  EXPECT_TRUE(isTransport(r.error())) << r.error().text();
  // The client's own limit is a transport error but must not look like a cancellation by the
  // caller.
  EXPECT_FALSE(r.error().is(ErrCanceled));
}

TEST(Client, CancellingTheContextAbortsTheRequest) {
  FakeService svc;
  svc.answer(Response{.hang = true});
  Client client(svc.url());  // the full 20 s limit: only the cancellation can end this call early
  auto [ctx, cancel] = withCancel(bg);
  std::thread canceller([&, cancel = cancel] {
    // Waiting for the recorded request makes sure the cancellation meets a call in progress.
    // Cancelling earlier could end the call before it sends, which EndedContextSendsNothing
    // covers.
    svc.waitForRequests(1);
    cancel();
  });
  auto r = client.me(ctx);
  // Joined before the first ASSERT, because a failing ASSERT returns from the test, and destroying
  // a joinable std::thread terminates the program.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(isTransport(r.error())) << r.error().text();
  EXPECT_TRUE(r.error().is(ErrCanceled)) << r.error().text();
}

TEST(Client, ContextDeadlineAbortsTheRequest) {
  FakeService svc;
  svc.answer(Response{.hang = true});
  Client client(svc.url());
  // 50 ms is far below the client's own 20 s, so the deadline of the context ends the call, and
  // the error must name it.
  auto [ctx, cancel] = withTimeout(bg, std::chrono::milliseconds(50));
  auto r = client.me(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(isTransport(r.error())) << r.error().text();
  EXPECT_TRUE(r.error().is(ErrDeadlineExceeded)) << r.error().text();
  cancel();
}

TEST(Client, EndedContextSendsNothing) {
  FakeService svc;
  // This answer would make the call succeed, so a failure can come only from the context.
  svc.answer(json200("{}"));
  Client client(svc.url());
  auto [ctx, cancel] = withCancel(bg);
  cancel();
  auto r = client.me(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrCanceled));
  EXPECT_TRUE(svc.requests().empty());
}

TEST(Client, ConnectionsAreReused) {
  FakeService svc;
  svc.answer(json200(R"({"id":"u"})"));
  Client client(svc.url());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.me(bg));
  // Counts accepted connections, not requests: three calls in sequence must share one.
  EXPECT_EQ(svc.connections(), 1);
}

// Six threads make ten calls each while thread 0 also switches the token before each of its own.
// It starts with "tok-b" at i = 0 and alternates from there.
TEST(Client, ConcurrentCallsWithChangingTokens) {
  FakeService svc;
  svc.answer(json200(R"({"id":"u"})"));
  Client client(svc.url());
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        if (t == 0) client.setToken(i % 2 ? "tok-a" : "tok-b");
        auto r = client.me(bg);
        // The && keeps a failed result from being dereferenced.
        EXPECT_TRUE(r && r->id == "u");
      }
    });
  for (auto& th : threads) th.join();
  for (const auto& r : svc.requests()) {
    auto auth = r.header("authorization");
    // Other threads may call before the first setToken, so a missing header is allowed. Otherwise
    // the value must be one whole token, never a mixture of both.
    EXPECT_TRUE(!auth || *auth == "Bearer tok-a" || *auth == "Bearer tok-b") << *auth;
  }
}

}  // namespace
}  // namespace tormel::backend
