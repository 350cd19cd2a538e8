/*
 * Checks the control API in two layers: the static helpers (body decoding, error answers, the
 * token file), then a Server over an engine built on mocks. Most server tests call guard() or
 * handler() directly and play the HTTP layer's part by hand, so they need no socket; the last one
 * sends the event stream through HttpServer on a loopback port. Each fixture test gets its own
 * folder and engine, but passes within one test share them, so a settings change made in one pass
 * is still there in the next.
 */
#include "server/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "backend/api_error.h"
#include "backend/mock.h"
#include "base/files.h"
#include "base/temp_dir.h"
#include "base/json.h"
#include "engine/engine.h"
#include "keys/keys.h"
#include "tunnel/mock.h"

namespace tormel::server {
namespace {

using namespace std::chrono_literals;

// Sets no headers, so decode is judged on the body and the truncated flag alone.
Request withBody(std::string body, bool truncated = false) {
  Request r;
  r.method = "POST";
  r.path = r.target = "/x";
  r.body = std::move(body);
  r.bodyTruncated = truncated;
  return r;
}

// A cut body is not refused for being cut: {"text":"a"} followed by spaces passes with truncated
// set, because its first value is complete, while {"text":"aaaa fails. White space alone passes as
// an empty body when it is whole, but fails when truncated, since a value may have followed the
// cut.
TEST(Decode, FirstValueIntoTheRouteRecord) {
  struct Case {
    const char* name;
    std::string body;
    bool truncated;
    bool ok;
    // Compared only when decode succeeds. After a 400 the fields' contents are left unspecified,
    // so a route must not use them.
    std::string wantText;
    int64_t wantNumber;
  } cases[] = {
      {"empty body", "", false, true, "", 0},
      {"white space only", " \r\n\t", false, true, "", 0},
      {"null", "null", false, true, "", 0},
      {"fields", R"({"text":"a","number":7})", false, true, "a", 7},
      {"key in other case", R"({"TEXT":"a","Number":7})", false, true, "a", 7},
      {"exact key preferred", R"({"TEXT":"b","text":"a"})", false, true, "a", 0},
      {"unknown keys ignored", R"({"other":[1,{}],"text":"a"})", false, true, "a", 0},
      {"text after the first value", R"({"text":"a"} {"text":"b"} garbage)", false, true, "a", 0},
      {"number as string", R"({"number":"7"})", false, false, "", 0},
      {"fraction into whole number", R"({"number":1.5})", false, false, "", 0},
      {"string into text expected, got number", R"({"text":5})", false, false, "", 0},
      {"array instead of object", "[1]", false, false, "", 0},
      {"string instead of object", R"("text")", false, false, "", 0},
      {"malformed", R"({"text":)", false, false, "", 0},
      {"garbage", "<html>", false, false, "", 0},
      {"value complete within the limit", R"({"text":"a"}   )", true, true, "a", 0},
      {"value cut by the limit", R"({"text":"aaaa)", true, false, "", 0},
      {"only white space up to the limit", "     ", true, false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    int64_t number = 0;
    // The table binds the locals by reference, and decode fills them while it runs. The result is
    // the refusal, so an empty optional means success.
    auto bad = Server::decode(withBody(c.body, c.truncated), [&](json::Fields& f) { f("text", text)("number", number); });
    if (c.ok) {
      EXPECT_FALSE(bad) << (bad ? bad->body : "");
      EXPECT_EQ(text, c.wantText);
      EXPECT_EQ(number, c.wantNumber);
    } else {
      // Must be an ASSERT, as the next lines dereference the answer; a failure here also skips the
      // remaining cases.
      ASSERT_TRUE(bad);
      EXPECT_EQ(bad->status, 400);
      EXPECT_EQ(bad->body, "{\"error\":\"invalid_json\"}\n");
    }
  }
}

// A service error keeps its own status and code even under wrap(), whose added text is dropped.
// Statuses below 400 (0, 302, 399) cannot stand as an error answer and become 502 with the code
// kept. An error with no service code is 502 when its text or kind tells of a failed connection,
// else 500 with the whole text, outermost context first.
TEST(Fail, MapsErrorsToAnswers) {
  struct Case {
    const char* name;
    Error err;
    int status;
    std::string body;
  } cases[] = {
      {"service refusal", backend::apiError(403, "device_limit", "device_limit"), 403, R"({"error":"device_limit"})"},
      {"wrapped refusal", wrap(backend::apiError(404, "no_session", "no_session"), "reçu"), 404, R"({"error":"no_session"})"},
      {"status 0", backend::apiError(0, "odd", ""), 502, R"({"error":"odd"})"},
      {"status 302", backend::apiError(302, "moved", ""), 502, R"({"error":"moved"})"},
      {"status 399", backend::apiError(399, "x", ""), 502, R"({"error":"x"})"},
      {"empty code", backend::apiError(500, "", "boom"), 500, R"({"error":"error"})"},
      {"transport failure", wrap(transportError("dial tcp: i/o timeout"), "service"), 502, R"({"error":"backend_unreachable"})"},
      {"connection refused in the text", Error("dial tcp 127.0.0.1:1: connect: connection refused"), 502,
       R"({"error":"backend_unreachable"})"},
      {"anything else", wrap(Error("disque plein"), "écriture <a&b>"), 500,
       R"({"error":"écriture \u003ca\u0026b\u003e : disque plein"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Server::fail(c.err);
    EXPECT_EQ(r.status, c.status);
    // The table leaves out the line feed that ends each JSON answer.
    EXPECT_EQ(r.body, c.body + "\n");
    ASSERT_EQ(r.headers.size(), 1u);
    EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>("Content-Type", "application/json")));
  }
}

TEST(WriteToken, ReplacesTheFileInOneStep) {
  TempDir tmp("tormel-token");
  const std::string& dir = tmp.path();
  // The old file is longer and has wider permissions than the new one, so a write in place would
  // show up as a leftover tail or a mode still at 0644.
  ASSERT_TRUE(writeFile(dir + "/api-token", "old token, longer than the new one", 0644));
  auto path = WriteToken(heldDir(dir), "abc123");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, dir + "/api-token");
  EXPECT_EQ(readFile(*path).value(), "abc123");
  // The temporary name must be gone once the new file has taken the final one.
  EXPECT_FALSE(std::filesystem::exists(dir + "/api-token.tmp"));
  struct stat st{};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  // The expected owner and mode depend on who runs the test. As root the file goes to group 20
  // with read access (0640); any other user keeps it to itself (0600). The mask 07777 drops the
  // file type but keeps the set-id and sticky bits, so a stray one fails too.
  if (::geteuid() == 0) {
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 20u);
  } else {
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  // A folder removed while held takes no new file.
  ASSERT_EQ(::mkdir((dir + "/gone").c_str(), 0700), 0);
  // Held before the rmdir, so the write goes through a handle whose folder no longer exists, not
  // through a path that was wrong from the start.
  auto gone = heldDir(dir + "/gone");
  ASSERT_EQ(::rmdir((dir + "/gone").c_str()), 0);
  EXPECT_FALSE(WriteToken(gone, "abc123"));
}

class ServerTest : public ::testing::Test {
 protected:
  // Identity, settings, session and engine all work in the same temporary folder. The results are
  // unwrapped without a check, so setup counts on each of them opening.
  void SetUp() override {
    tmp_.emplace("tormel-server");
    dir_ = tmp_->path();
    engine::Options o;
    o.backend = backend::NewMock();
    o.tunnel = tunnel::NewMock(214);
    o.killSwitch = std::make_shared<tunnel::MockKillSwitch>();
    o.identity = std::make_shared<const keys::Identity>(keys::Load(heldDir(dir_)).value());
    o.settings = std::shared_ptr<settings::Store>(std::move(*settings::Store::open(heldDir(dir_))));
    o.session = std::shared_ptr<settings::Session>(std::move(*settings::Session::openSession(heldDir(dir_))));
    o.dir = dir_;
    o.dataDir = heldDir(dir_);
    o.mock = true;
    eng_ = std::make_unique<engine::Engine>(o);
  }
  // The engine goes first, while the folder its stores were opened in still exists.
  void TearDown() override {
    eng_.reset();
    tmp_.reset();
  }

  // Fills the headers but not the host field, which Session::onHead sets for a real connection; a
  // test that calls guard() directly sets it itself. Authorization stays last in the list because
  // the tokenless case removes it with pop_back().
  Request get(const std::string& path, const Server& s) {
    Request r;
    r.method = "GET";
    r.path = r.target = path;
    r.headers = {{"Host", "127.0.0.1:47321"}, {"Authorization", "Bearer " + s.token()}};
    return r;
  }

  // Optional so that the folder is made in SetUp and removed in TearDown. Declared before the
  // engine, so the engine is destroyed first even without TearDown.
  std::optional<TempDir> tmp_;
  std::string dir_;
  std::unique_ptr<engine::Engine> eng_;
};

TEST_F(ServerTest, NewDrawsAFreshTokenAndNeedsAPort) {
  auto a = Server::New(*eng_, "127.0.0.1:47321", true);
  auto b = Server::New(*eng_, "127.0.0.1:47321", true);
  ASSERT_TRUE(a && b);
  // 64 lowercase hex digits, which is 32 bytes at two digits a byte.
  EXPECT_EQ((*a)->token().size(), 64u);
  EXPECT_EQ((*a)->token().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE((*a)->token(), (*b)->token());
  // The port is required in each form of address; the colons inside [::1] do not count as one.
  for (const char* bad : {"127.0.0.1", "[::1]", "localhost"}) {
    auto s = Server::New(*eng_, bad, true);
    ASSERT_FALSE(s) << bad;
    EXPECT_EQ(s.error().text(), std::string("address ") + bad + ": missing port in address");
  }
}

// Only routes that answer from memory run on an I/O thread: one that waits for the service, a tunnel
// or the disk would hold up every connection on that thread.
TEST_F(ServerTest, OnlyRoutesThatNeverWaitRunOnTheIoThreads) {
  // Quickness belongs to method and path together: GET /settings is quick, PUT /settings is not. A
  // path or method outside the table still passes the guard, as not quick, and gets its answer
  // from the handler on a worker.
  auto s = Server::New(*eng_, "127.0.0.1:47321", true).value();
  struct Case {
    const char* method;
    const char* path;
    bool quick;
  } cases[] = {
      {"GET", "/health", true},         {"GET", "/state", true},           {"GET", "/settings", true},
      {"GET", "/events", true},         {"PUT", "/settings", false},       {"POST", "/login/code", false},
      {"POST", "/login/verify", false}, {"POST", "/logout", false},        {"GET", "/countries", false},
      {"POST", "/connect", false},      {"POST", "/disconnect", false},    {"GET", "/receipt", false},
      {"GET", "/verification", false},  {"GET", "/account", false},        {"GET", "/relay", false},
      {"POST", "/dev/simulate", false}, {"GET", "/missing", false},        {"POST", "/state", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Request r = get(c.path, *s);
    r.method = c.method;
    r.host = "127.0.0.1:47321";
    auto a = s->guard()(r);
    EXPECT_FALSE(a.answer);
    EXPECT_EQ(a.quick, c.quick);
  }
  Request tokenless = get("/health", *s);
  tokenless.host = "127.0.0.1:47321";
  // Drops Authorization, the last header get() adds. /health stays quick without a token, while
  // /state does not.
  tokenless.headers.pop_back();
  EXPECT_TRUE(s->guard()(tokenless).quick);
  tokenless.path = "/state";
  EXPECT_FALSE(s->guard()(tokenless).quick);
}

// The stream's parts as the HTTP layer drives them: open with a wake function, pull on each wake, tick
// on each period, close at the end.
TEST_F(ServerTest, EventStreamFeedsRecordsFromTheEngine) {
  // The first pass relies on the default period, the second gives its own. Neither waits for it,
  // since tick is called by hand. The engine carries over, so in the second pass the theme is
  // already "dark" and setting it again must still give one event.
  for (auto period : {kPingEvery, std::chrono::milliseconds(20)}) {
    SCOPED_TRACE(period.count());
    auto srv = period == kPingEvery ? Server::New(*eng_, "127.0.0.1:47321", true)
                                    : Server::New(*eng_, "127.0.0.1:47321", true, period);
    ASSERT_TRUE(srv);
    auto req = get("/events", **srv);
    Reply reply = (*srv)->handler()(req);
    ASSERT_TRUE(std::holds_alternative<Stream>(reply));
    auto& s = std::get<Stream>(reply);
    EXPECT_EQ(s.head.status, 200);
    EXPECT_EQ(s.head.headers, (Headers{{"Content-Type", "text/event-stream"},
                                       {"Cache-Control", "no-cache"},
                                       {"Connection", "keep-alive"}}));
    EXPECT_EQ(s.tickEvery, period);

    std::atomic<int> wakes = 0;
    s.open([&] { ++wakes; });
    // Opening must wake at least once by itself: Session pulls only after a wake, so without it a
    // new client would see no state until something changed.
    EXPECT_GE(wakes.load(), 1);
    std::string out;
    s.pull(out);
    ASSERT_TRUE(out.starts_with("event: state\ndata: {\"status\":\"signedOut\",")) << out;
    ASSERT_TRUE(out.ends_with("}\n\n"));
    // One for the event line, one for the data line and one for the blank line that ends the
    // record. A raw line feed inside the JSON would make it four and split the data.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3);

    int before = wakes;
    ASSERT_FALSE(eng_->patchSettings(R"({"theme":"<dark>"})"));  // refused: no event
    ASSERT_TRUE(eng_->patchSettings(R"({"theme":"dark"})"));
    // Counted across both patches, so it also shows that the refused one woke nobody.
    EXPECT_EQ(wakes - before, 1);
    out.clear();
    s.pull(out);
    EXPECT_TRUE(out.starts_with("event: state\ndata: {")) << out;
    EXPECT_EQ(out.find("event:", 1), std::string::npos);  // one record for one change

    out.clear();
    s.tick(out);
    // A line that starts with a colon is a comment in the event stream format: it keeps the
    // connection busy without raising an event in the client.
    EXPECT_EQ(out, ": ping\n\n");

    s.close();
    before = wakes;
    ASSERT_TRUE(eng_->patchSettings("{}"));
    EXPECT_EQ(wakes, before);  // unsubscribed
    out.clear();
    // A pull after close is allowed and adds nothing.
    s.pull(out);
    EXPECT_EQ(out, "");
  }
}

// Session closes a stream it never opened when the client left before startStream, so close has to
// work first. An open that comes after it must stay without effect.
TEST_F(ServerTest, EventStreamClosedBeforeOpenNeverSubscribes) {
  auto srv = Server::New(*eng_, "127.0.0.1:47321", true);
  ASSERT_TRUE(srv);
  auto req = get("/events", **srv);
  Reply reply = (*srv)->handler()(req);
  auto& s = std::get<Stream>(reply);
  s.close();
  int wakes = 0;
  s.open([&] { ++wakes; });
  ASSERT_TRUE(eng_->patchSettings("{}"));
  EXPECT_EQ(wakes, 0);
}

// Accepts "drop" alone and records it. The refusal's text matters: the route passes it to the
// client, escaped, in a 400.
class FakeSimulator : public engine::Simulator {
 public:
  std::vector<std::string> kinds;
  Status simulate(const std::string& kind) override {
    if (kind != "drop") return tormel::fail("simulation inconnue : " + kind);
    kinds.push_back(kind);
    return {};
  }
};

TEST_F(ServerTest, SimulationRouteOnlyWhenSimulated) {
  auto sim = std::make_shared<FakeSimulator>();
  // Starts from the fixture engine's options, so the engines differ only in their simulator. The
  // first is built while sim is set and the second after it is cleared; the order of these lines
  // decides which is which.
  engine::Options o = eng_->options();
  o.sim = sim;
  engine::Engine withSim(o);
  o.sim = nullptr;
  engine::Engine withoutSim(o);
  struct Case {
    const char* name;
    engine::Engine* eng;
    // Passed to Server::New. When false the route does not exist, so the answer is the plain 404
    // even though that engine has a simulator.
    bool mock;
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {"known kind", &withSim, true, R"({"kind":"drop"})", 204, ""},
      {"unknown kind", &withSim, true, R"({"kind":"<x>"})", 400, "{\"error\":\"simulation inconnue : \\u003cx\\u003e\"}\n"},
      {"kind of the wrong type", &withSim, true, R"({"kind":1})", 400, "{\"error\":\"invalid_json\"}\n"},
      {"no simulator", &withoutSim, true, R"({"kind":"drop"})", 400, "{\"error\":\"simulation indisponible\"}\n"},
      {"real core", &withSim, false, R"({"kind":"drop"})", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto srv = Server::New(*c.eng, "127.0.0.1:47321", c.mock).value();
    auto req = get("/dev/simulate", *srv);
    req.method = "POST";
    req.body = c.body;
    auto r = std::get<Response>(srv->handler()(req));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
  }
  // Three cases send "drop" but only the first may reach the simulator; the real core case uses
  // the same engine and must leave no trace.
  EXPECT_EQ(sim->kinds, std::vector<std::string>{"drop"});
}

// Over a real connection: the stream opens with "state", then pings while the engine is idle, and a
// change in between arrives as one record.
TEST_F(ServerTest, EventStreamPingsOverHttp) {
  // Created only after listen(), because its allowed host includes the port. The lambdas capture
  // the pointer by reference and follow it per request, so it must be set before serve() starts;
  // declared before the HTTP server, it also outlives it.
  std::unique_ptr<Server> api;
  HttpServer http([&](Request& r) { return api->handler()(r); }, {},
                  [&](const Request& r) { return api->guard()(r); });
  // Port 0 lets the system pick a free one, which http.port() then reports.
  ASSERT_TRUE(http.listen("127.0.0.1:0"));
  std::string host = "127.0.0.1:" + std::to_string(http.port());
  api = Server::New(*eng_, host, true, std::chrono::milliseconds(30)).value();
  std::thread serving([&] { (void)http.serve(); });

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{10, 0};  // turns a hang into a failure
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(http.port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string req = "GET /events HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: Bearer " + api->token() + "\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), ssize_t(req.size()));
  std::string got;
  // Reads until the text appears at or after the given position and returns where, or npos on end
  // of stream, error or timeout. Bytes pile up in one string, so a text split over two reads is
  // still found and earlier positions stay valid as starting points.
  auto readUntil = [&](const std::string& text, size_t from) {
    while (got.find(text, from) == std::string::npos) {
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return std::string::npos;
      got.append(buf, size_t(n));
    }
    return got.find(text, from);
  };
  // The string holds raw chunked bytes. The match works because Session::flush sends all pending
  // text as one chunk, so no chunk size line falls inside a record.
  size_t state = readUntil("event: state\ndata: {", 0);
  ASSERT_NE(state, std::string::npos) << got;
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_NE(got.find("Content-Type: text/event-stream\r\n"), std::string::npos);
  EXPECT_NE(got.find("Cache-Control: no-cache\r\n"), std::string::npos);
  size_t ping = readUntil(": ping\n\n", state);
  ASSERT_NE(ping, std::string::npos) << got;
  EXPECT_LT(state, ping);
  ASSERT_TRUE(eng_->patchSettings(R"({"language":"en"})"));
  size_t change = readUntil("event: state\ndata: {", ping);
  ASSERT_NE(change, std::string::npos) << got;
  // Waiting for one more ping gives a duplicate record time to arrive before the next check looks
  // for it.
  ASSERT_NE(readUntil(": ping\n\n", change), std::string::npos) << got;
  EXPECT_EQ(got.find("event: ", change + 1), std::string::npos);

  ::close(fd);
  // Must come before join(): serve() runs on that thread, and join() waits for it to return.
  http.shutdown(std::chrono::milliseconds(0));
  serving.join();
}

}  // namespace
}  // namespace tormel::server
