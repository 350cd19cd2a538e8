// A real-mode core (real service client, simulated tunnels) resumes a stored sign-in at start-up.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "process.h"
#include "server/http.h"

namespace tormel::e2e {
namespace {

using namespace std::chrono_literals;

// The VPN service's account route on loopback, answering with a fixed status.
class FakeService {
 public:
  // The handler uses mu_ and seen_, which are declared before http_. They therefore exist before
  // the server does and outlive it; moving them below http_ would break that.
  explicit FakeService(int status) : http_([this, status](server::Request& req) -> server::Reply {
      {
        // The lock covers only the recording, as seen() may read the list from the test's thread
        // while a request is being answered.
        std::lock_guard lk(mu_);
        seen_.push_back(req.method + " " + req.path + " " + std::string(req.header("Authorization")));
      }
      if (status == 200)
        return server::Response{.status = 200, .headers = {{"Content-Type", "application/json"}},
                                .body = R"({"id":"u1","email":"ana@example.test","plan":"premium","credits":3,)"
                                        R"("devices":{"used":1,"max":5}})"};
      return server::Response{.status = status, .headers = {{"Content-Type", "application/json"}},
                              .body = R"({"error":"unauthorized"})"};
    }) {
    // Listening starts in the constructor, before the thread, so port() is valid as soon as the
    // object exists. EXPECT is used because ASSERT returns from the function, which gtest doesn't
    // allow in a constructor.
    EXPECT_TRUE(http_.listen("127.0.0.1:0"));
    serving_ = std::thread([this] { (void)http_.serve(); });
  }
  // The shutdown must come first: it is what makes serve() return, and join would otherwise wait
  // for ever. Without the join, destroying a running thread would end the whole program.
  ~FakeService() {
    http_.shutdown(0ms);
    serving_.join();
  }
  int port() const { return http_.port(); }
  // Returns a copy made under the lock, so callers can read it freely while requests go on
  // arriving.
  std::vector<std::string> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> seen_;
  server::HttpServer http_;
  std::thread serving_;
};

// Members are destroyed in reverse order, so the process object goes before home, the folder it
// works in.
struct Started {
  TempDir home;
  std::unique_ptr<CoreProcess> proc;
  int port = 0;
  std::string token;
  // Every call sends a new request, so the text printed by a failed check may differ from the one
  // that was parsed.
  std::string state() {
    HttpCall c{.path = "/state"};
    c.headers.emplace_back("Authorization", "Bearer " + token);
    return httpRequest(port, c).body;
  }
};

// Returns void because ASSERT needs it. A failed ASSERT here leaves only this function, and the
// calling test goes on.
void start(Started& s, const std::string& api) {
  // The session must be in place before the process starts, as it is looked for at start-up.
  ASSERT_TRUE(atomicWrite(s.home.path() + "/session.json",
                          R"({"token":"stored-token","email":"ana@example.test","deviceId":"dev-9"})"));
  s.port = freePort();
  // TORMEL_MOCK_TUNNEL is set here instead of TORMEL_MOCK: the tunnels are simulated, but the
  // service client is real and calls the address in TORMEL_API.
  s.proc = std::make_unique<CoreProcess>(coreBinary(), std::map<std::string, std::string>{
                                                           {"TORMEL_MOCK_TUNNEL", "1"},
                                                           {"TORMEL_HOME", s.home.path()},
                                                           {"TORMEL_API", api},
                                                           {"TORMEL_LISTEN", "127.0.0.1:" + std::to_string(s.port)}});
  ASSERT_TRUE(s.proc->waitHealthy(s.port)) << s.proc->log();
  // Printed before the core listens, though its reader may take it in later.
  EXPECT_TRUE(s.proc->waitForLog("tormel-core (réel)")) << s.proc->log();
  // Read after the health check, when this run's token has been written.
  s.token = readFile(s.home.path() + "/api-token").value_or("");
}

TEST(CoreResume, StoredSignInWithTheServiceAnswering) {
  FakeService svc(200);
  Started s;
  // The two trailing slashes must be dropped when the route is appended: the service has to see
  // "/api/me", not "///api/me".
  start(s, "http://127.0.0.1:" + std::to_string(svc.port()) + "//");
  // The core has been healthy since start() returned, and by then the stored token must already
  // have been tried. The check also protects front(), which must not be called on an empty list.
  ASSERT_FALSE(svc.seen().empty());
  EXPECT_EQ(svc.seen().front(), "GET /api/me Bearer stored-token");
  auto state = json::parse(s.state());
  ASSERT_TRUE(state) << s.state();
  EXPECT_EQ(state->find("status")->asString(), "disconnected");
  // The service's answer names no device, so "dev-9" can only come from the stored session.
  EXPECT_EQ(state->find("deviceId")->asString(), "dev-9");
  EXPECT_EQ(state->find("user")->find("email")->asString(), "ana@example.test");
  EXPECT_NE(readFile(s.home.path() + "/session.json")->find("stored-token"), std::string::npos);
  s.proc->signal(SIGTERM);
  EXPECT_EQ(s.proc->waitExit(15s), 0);
}

TEST(CoreResume, UnauthorizedClearsStoredSignIn) {
  FakeService svc(401);
  Started s;
  start(s, "http://127.0.0.1:" + std::to_string(svc.port()));
  std::string body = s.state();
  auto state = json::parse(body);
  ASSERT_TRUE(state) << body;
  // Checked before the pointer is followed, so an answer without a status fails with its body
  // printed instead of crashing the test.
  ASSERT_NE(state->find("status"), nullptr) << body;
  EXPECT_EQ(state->find("status")->asString(), "signedOut");
  auto stored = readFile(s.home.path() + "/session.json");
  // The file may be gone or may remain without the token; either counts as cleared.
  EXPECT_TRUE(!stored || stored->find("stored-token") == std::string::npos);
}

TEST(CoreResume, UnreachableServiceKeepsStoredSignIn) {
  Started s;
  // Nothing listens on a port that was just found free, so the connection fails. That isn't a
  // refusal of the token, and the core has to tell the two apart.
  start(s, "http://127.0.0.1:" + std::to_string(freePort()));
  auto state = json::parse(s.state());
  ASSERT_TRUE(state) << s.state();
  EXPECT_EQ(state->find("status")->asString(), "disconnected");
  // The sign-in is kept, hence "disconnected" and not "signedOut", but "user" stays null because
  // the service never described the account.
  EXPECT_TRUE(state->find("user")->isNull());
  EXPECT_NE(readFile(s.home.path() + "/session.json")->find("stored-token"), std::string::npos);
}

}  // namespace
}  // namespace tormel::e2e
