// The local API's guard, routing and body limits, seen from a client of the real core.
#include <gtest/gtest.h>

#include "api_helpers.h"

namespace tormel::e2e {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Sends requests with chosen headers to a running simulated core and checks which are refused,
// with what status and body, and which get CORS headers. The guard looks at the host, the origin
// and the token before routing, so an unknown path without a token gets 401 rather than 404. Most
// tests share the fixture's core; the one for extra origins starts its own, because the list is
// given in the process's environment. Requests made through send() carry the token only when the
// test lists it, while those made through the core's call() are already authorised.
const char* const kCorsHeaders[] = {"Access-Control-Allow-Origin", "Vary", "Access-Control-Allow-Headers",
                                    "Access-Control-Allow-Methods", "Access-Control-Max-Age"};

HttpReply send(const MockCore& core, const std::string& method, const std::string& path, Headers headers,
               const std::string& body = "") {
  return httpRequest(core.port, HttpCall{.method = method, .path = path, .body = body, .headers = std::move(headers)});
}

// Checks Vary as well as the Access-Control headers: the whole set is expected to be absent
// together, with "" standing for a missing header.
void expectNoCors(const HttpReply& r) {
  for (const char* h : kCorsHeaders) EXPECT_EQ(r.header(h), "") << h;
}

// The origin must come back exactly as sent, not as "*". Since the answer then differs from one
// origin to another, Vary tells caches not to reuse it across origins.
void expectCors(const HttpReply& r, const std::string& origin) {
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), origin);
  EXPECT_EQ(r.header("Vary"), "Origin");
  EXPECT_EQ(r.header("Access-Control-Allow-Headers"), "Authorization, Content-Type");
  EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "GET, POST, PUT, OPTIONS");
  EXPECT_EQ(r.header("Access-Control-Max-Age"), "600");
}

// The helpers read the shared core when called, so the case tables that use them have to be built
// inside the test bodies, after the suite has started the core.
class ApiGuard : public SharedCoreTest {
 protected:
  std::string port() const { return std::to_string(core_->port); }
  std::string bearer() const { return "Bearer " + core_->token; }
};

TEST_F(ApiGuard, OnlyLoopbackHostsWithTheListenPort) {
  struct Case {
    std::string host;
    int status;
  } cases[] = {
      {"127.0.0.1:" + port(), 200},
      {"localhost:" + port(), 200},
      {"[::1]:" + port(), 200},
      {"localhost", 403},
      {"LOCALHOST:" + port(), 403},
      {"Localhost:" + port(), 403},
      {"192.0.2.15:" + port(), 403},  // the machine's own network address
      {"127.0.0.1:" + std::to_string(core_->port + 1), 403},
      {"tormel.localhost:" + port(), 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    // /health needs no token but still goes through the host check, so both paths must give the
    // same status.
    for (const char* path : {"/state", "/health"}) {
      auto r = send(*core_, "GET", path, {{"Host", c.host}, {"Authorization", bearer()}});
      EXPECT_EQ(r.status, c.status) << path;
      if (c.status == 403) {
        EXPECT_EQ(r.body, errorBody("bad_host"));
        EXPECT_EQ(r.header("Content-Type"), "application/json");
      }
    }
  }
}

TEST_F(ApiGuard, OriginsGetCorsHeadersOthersAreRefused) {
  // Without an Origin, as from a client that isn't a browser, the request is served and no CORS
  // header is added.
  auto plain = send(*core_, "GET", "/state", {{"Authorization", bearer()}});
  EXPECT_EQ(plain.status, 200);
  expectNoCors(plain);

  for (const char* origin : {"tormel://localhost", "http://tormel.localhost", "https://tormel.localhost",
                             "http://localhost:1420", "http://127.0.0.1:1420"}) {
    SCOPED_TRACE(origin);
    auto r = send(*core_, "GET", "/state", {{"Origin", origin}, {"Authorization", bearer()}});
    EXPECT_EQ(r.status, 200);
    expectCors(r, origin);
  }

  // Near misses of the allowed origins: another port, no port, another scheme or other capitals.
  // "null" is what browsers send for an opaque origin. The token is valid throughout, so the
  // refusal is due to the origin.
  for (const char* origin : {"http://localhost:1421", "http://localhost", "https://localhost:1420", "null",
                             "http://evil.example", "TORMEL://localhost"}) {
    SCOPED_TRACE(origin);
    auto r = send(*core_, "GET", "/state", {{"Origin", origin}, {"Authorization", bearer()}});
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, errorBody("bad_origin"));
    expectNoCors(r);
    // A refused origin must fail at the preflight too, or the browser would go on to send the real
    // request.
    auto pre = send(*core_, "OPTIONS", "/state", {{"Origin", origin}});
    EXPECT_EQ(pre.status, 403);
    expectNoCors(pre);
  }

  // An empty Origin counts as none.
  auto empty = send(*core_, "GET", "/state", {{"Origin", ""}, {"Authorization", bearer()}});
  EXPECT_EQ(empty.status, 200);
  expectNoCors(empty);
}

// Browsers send a preflight without the Authorization header, so asking for the token here would
// block every cross-origin call that needs it. The answer comes before routing, which is why a
// path that doesn't exist also gets 204.
TEST_F(ApiGuard, PreflightNeedsNoToken) {
  for (const char* path : {"/state", "/login/verify", "/no/such/path"}) {
    SCOPED_TRACE(path);
    auto r = send(*core_, "OPTIONS", path, {{"Origin", "tormel://localhost"}});
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("Content-Type"), "");
    expectCors(r, "tormel://localhost");
  }
  // OPTIONS without an Origin gets the same 204, but there is no origin to echo and so no CORS
  // header.
  auto r = send(*core_, "OPTIONS", "/state", {});
  EXPECT_EQ(r.status, 204);
  expectNoCors(r);
}

TEST_F(ApiGuard, BearerTokenForEveryRouteButHealth) {
  struct Case {
    const char* name;
    std::string auth;
    int status;
  } cases[] = {
      {"scheme and token", "Bearer " + core_->token, 200},
      {"bare token", core_->token, 200},
      {"scheme in lower case", "bearer " + core_->token, 401},
      {"two spaces", "Bearer  " + core_->token, 401},
      {"scheme twice", "Bearer Bearer " + core_->token, 401},
      {"token in capitals", "Bearer " + std::string(core_->token.size(), 'A'), 401},
      {"one character short", "Bearer " + core_->token.substr(1), 401},
      {"one character more", "Bearer " + core_->token + "0", 401},
      {"scheme alone", "Bearer ", 401},
      {"empty", "", 401},
  };
  // The exact prefix "Bearer " is optional and counts once; whatever follows must equal the token.
  // "Bearer Bearer T" therefore leaves "Bearer T", and two spaces leave " T", both refused. The
  // "token in capitals" case sends a run of the letter A as long as the token, so its length alone
  // cannot give it away.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The allowed origin is sent so that the 401 answers are checked for CORS headers too; without
    // them a page could not read the status and learn that its token was refused.
    auto r = send(*core_, "GET", "/state", {{"Authorization", c.auth}, {"Origin", "http://localhost:1420"}});
    EXPECT_EQ(r.status, c.status);
    expectCors(r, "http://localhost:1420");
    if (c.status == 401) {
      EXPECT_EQ(r.body, errorBody("unauthorized"));
    }
  }
  auto none = send(*core_, "GET", "/state", {});
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.body, errorBody("unauthorized"));

  auto health = send(*core_, "GET", "/health", {});
  EXPECT_EQ(health.status, 200);
  // Compared as a whole string, so the key order and the final newline are part of what is
  // checked.
  EXPECT_EQ(health.body, "{\"mock\":true,\"ok\":true,\"version\":\"1.0.0\"}\n");
}

TEST_F(ApiGuard, UnknownPathsAndMethods) {
  // call() carries the token, so this request passes the guard and reaches the router, whose 404
  // is plain text and not a JSON error.
  auto missing = core_->call("GET", "/nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  EXPECT_EQ(send(*core_, "GET", "/nope", {}).status, 401);  // the guard runs first

  struct Case {
    const char* method;
    const char* path;
    const char* allow;
  } cases[] = {
      {"POST", "/state", "GET"},
      {"GET", "/login/code", "POST"},
      {"DELETE", "/settings", "GET, PUT"},
      {"POST", "/health", "GET"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    // The path exists but not for this method: the answer is 405, and Allow lists the methods the
    // path does take.
    auto r = core_->call(c.method, c.path);
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.header("Allow"), c.allow);
    EXPECT_EQ(r.body, "Method Not Allowed\n");
  }
  // The wrong method without a token gives 401, not 405: the guard answers before the method is
  // looked at.
  EXPECT_EQ(send(*core_, "POST", "/state", {}).status, 401);
  // The simulated core has the simulation route; no simulator is configured here.
  EXPECT_EQ(core_->call("GET", "/dev/simulate").status, 405);
}

TEST_F(ApiGuard, BodyLimitAndMalformedBodies) {
  // 1 MiB, or 1048576 bytes. The settings route counts the whole body: "{", kLimit - 2 blanks and
  // "}" make exactly the limit and pass, while kLimit blanks make 1048578 bytes and fail. The
  // login route only needs its first JSON value to end within the limit: the 17-byte object
  // followed by over 1 MiB of other text still gets 204.
  constexpr size_t kLimit = 1 << 20;
  struct Case {
    const char* name;
    std::string method, path, body;
    int status;
    std::string answer;
  } cases[] = {
      {"empty body reaches the engine", "POST", "/login/code", "", 400, errorBody("invalid_email")},
      {"white space only", "POST", "/login/code", "  \n", 400, errorBody("invalid_email")},
      {"address of blanks, trimmed", "POST", "/login/code", R"({"email":"   "})", 400, errorBody("invalid_email")},
      {"wrong type", "POST", "/login/code", R"({"email":5})", 400, errorBody("invalid_json")},
      {"array", "POST", "/login/code", R"(["a@b.c"])", 400, errorBody("invalid_json")},
      {"malformed", "POST", "/login/verify", R"({"email":"a@b.c",)", 400, errorBody("invalid_json")},
      {"value longer than the limit", "POST", "/login/code",
       R"({"email":")" + std::string(kLimit, 'a') + R"("})", 400, errorBody("invalid_json")},
      {"value within the limit, more text after it", "POST", "/login/code",
       R"({"email":"a@b.c"})" + std::string(kLimit, ' ') + "x", 204, ""},
      {"deep nesting", "POST", "/login/code", R"({"email":)" + std::string(100000, '['), 400, errorBody("invalid_json")},
      {"deep nesting in settings", "PUT", "/settings", R"({"excludedApps":)" + std::string(100000, '['), 400, ""},
      {"settings body over the limit", "PUT", "/settings", "{" + std::string(kLimit, ' ') + "}", 400,
       errorBody("invalid_body")},
      {"settings body at the limit", "PUT", "/settings", "{" + std::string(kLimit - 2, ' ') + "}", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = core_->call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 200);
    // An empty answer in the table means that only the status is checked.
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer);
    }
  }
  // A large upload is refused without being taken in, and the core goes on serving.
  auto big = core_->call("PUT", "/settings", std::string(3 * kLimit, 'x'));
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.body, errorBody("invalid_body"));
  // Shows that the 3 MiB upload and the deeply nested bodies before it left the process running.
  EXPECT_EQ(core_->call("GET", "/health").status, 200);
}

TEST(ApiOrigins, ExtraOriginsFromTheEnvironment) {
  MockCore core(std::map<std::string, std::string>{
      {"TORMEL_ORIGINS", " https://a.example , ,http://b.example:8080,,\thttps://c.example\t"}});
  ASSERT_FALSE(core.token.empty()) << core.proc->log();
  for (const char* origin : {"https://a.example", "http://b.example:8080", "https://c.example", "tormel://localhost"}) {
    SCOPED_TRACE(origin);
    auto r = send(core, "GET", "/state", {{"Origin", origin}, {"Authorization", "Bearer " + core.token}});
    EXPECT_EQ(r.status, 200);
    expectCors(r, origin);
  }
  for (const char* origin : {"http://b.example", "https://d.example", "http://localhost:1421"}) {
    SCOPED_TRACE(origin);
    auto r = send(core, "GET", "/state", {{"Origin", origin}, {"Authorization", "Bearer " + core.token}});
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, errorBody("bad_origin"));
  }
}

}  // namespace
}  // namespace tormel::e2e
