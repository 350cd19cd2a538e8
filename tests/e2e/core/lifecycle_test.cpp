// Start-up and shut-down of the real core program, simulated.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "process.h"

namespace tormel::e2e {
namespace {

using namespace std::chrono_literals;

TEST(CoreLifecycle, StartsServesHealthAndStopsOnSigterm) {
  MockCore core;
  ASSERT_FALSE(core.token.empty()) << core.proc->log();
  std::string listen = "127.0.0.1:" + std::to_string(core.port);
  // Printed before the core listens, though its reader may take it in later.
  EXPECT_TRUE(core.proc->waitForLog("tormel-core (simulé) sur http://" + listen + ", jeton dans " + core.dataDir() +
                                    "/api-token"))
      << core.proc->log();

  EXPECT_EQ(core.token.size(), 64u);
  EXPECT_EQ(core.token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(fileMode(core.dataDir() + "/api-token"), ::geteuid() == 0 ? 0640u : 0600u);
  for (const char* key : {"wireguard.key", "signing.key"}) {
    auto text = readFile(core.dataDir() + "/" + key);
    ASSERT_TRUE(text) << key;
    EXPECT_EQ(text->size(), 45u);
    EXPECT_EQ(fileMode(core.dataDir() + "/" + key), 0600u);
  }

  auto health = httpRequest(core.port, {.path = "/health"});
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.header("Content-Type"), "application/json");
  EXPECT_EQ(health.body, "{\"mock\":true,\"ok\":true,\"version\":\"1.0.0\"}\n");

  core.proc->signal(SIGTERM);
  auto code = core.proc->waitExit(15s);
  ASSERT_TRUE(code) << "still running after SIGTERM";
  EXPECT_EQ(*code, 0) << core.proc->log();
}

TEST(CoreLifecycle, NewTokenAtEveryStart) {
  TempDir home;
  std::string first;
  for (int i = 0; i < 2; ++i) {
    int port = freePort();
    CoreProcess p(coreBinary(), {{"TORMEL_MOCK", "1"}, {"TORMEL_HOME", home.path()},
                                 {"TORMEL_LISTEN", "127.0.0.1:" + std::to_string(port)}});
    ASSERT_TRUE(p.waitHealthy(port)) << p.log();
    auto token = readFile(home.path() + "/api-token");
    ASSERT_TRUE(token);
    if (i == 0) first = *token;
    else EXPECT_NE(*token, first);
    p.signal(SIGINT);
    EXPECT_EQ(p.waitExit(15s), 0);
  }
}

TEST(CoreLifecycle, TakenPortLogsStartLineThenFatalLine) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);

  TempDir home;
  CoreProcess p(coreBinary(), {{"TORMEL_MOCK", "1"}, {"TORMEL_HOME", home.path()},
                               {"TORMEL_LISTEN", "127.0.0.1:" + std::to_string(port)}});
  auto code = p.waitExit(20s);
  ::close(fd);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1);
  std::string log = p.log();
  size_t start = log.find("jeton dans");
  size_t fatal = log.find("tormel-core : listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use");
  ASSERT_NE(start, std::string::npos) << log;
  ASSERT_NE(fatal, std::string::npos) << log;
  EXPECT_LT(start, fatal);
}

TEST(CoreLifecycle, SecondCoreOnTheSameFolderRefusesToStart) {
  MockCore first;
  ASSERT_FALSE(first.token.empty()) << first.proc->log();
  auto settingsBefore = readFile(first.dataDir() + "/settings.json");

  CoreProcess second(coreBinary(), {{"TORMEL_MOCK", "1"}, {"TORMEL_HOME", first.dataDir()},
                                    {"TORMEL_LISTEN", "127.0.0.1:" + std::to_string(freePort())}});
  auto code = second.waitExit(20s);
  ASSERT_TRUE(code) << second.log();
  EXPECT_EQ(*code, 1);
  EXPECT_NE(second.log().find("tormel-core : le dossier de données " + first.dataDir() +
                              " est déjà utilisé par un autre tormel-core"),
            std::string::npos)
      << second.log();
  EXPECT_EQ(second.log().find("jeton dans"), std::string::npos);

  // The first core's token file and settings are untouched, and it goes on serving.
  EXPECT_EQ(readFile(first.dataDir() + "/api-token").value_or(""), first.token);
  EXPECT_EQ(readFile(first.dataDir() + "/settings.json").has_value(), settingsBefore.has_value());
  EXPECT_EQ(first.call("GET", "/state").status, 200);

  // Once the first has stopped, the folder is free again.
  first.proc->signal(SIGTERM);
  ASSERT_EQ(first.proc->waitExit(15s), 0);
  const int thirdPort = freePort();
  CoreProcess third(coreBinary(), {{"TORMEL_MOCK", "1"}, {"TORMEL_HOME", first.dataDir()},
                                   {"TORMEL_LISTEN", "127.0.0.1:" + std::to_string(thirdPort)}});
  EXPECT_TRUE(third.waitHealthy(thirdPort)) << third.log();
}

TEST(CoreLifecycle, LinksPlantedInTheDataFolderAreNotWrittenThrough) {
  TempDir outside;
  const std::string victim = outside.file("victim");
  ASSERT_TRUE(writeFile(victim, "precious", 0644));
  TempDir home;
  for (const char* name : {"api-token.tmp", "settings.json.tmp", "session.json.tmp"})
    ASSERT_EQ(::symlink(victim.c_str(), home.file(name).c_str()), 0) << name;

  int port = freePort();
  CoreProcess p(coreBinary(), {{"TORMEL_MOCK", "1"}, {"TORMEL_HOME", home.path()},
                               {"TORMEL_LISTEN", "127.0.0.1:" + std::to_string(port)}});
  ASSERT_TRUE(p.waitHealthy(port)) << p.log();
  auto token = readFile(home.file("api-token"));
  ASSERT_TRUE(token);
  EXPECT_EQ(token->size(), 64u);
  auto call = [&](const std::string& method, const std::string& path, const std::string& body) {
    return httpRequest(port, {.method = method, .path = path, .body = body,
                              .headers = {{"Authorization", "Bearer " + *token}}});
  };
  EXPECT_EQ(call("PUT", "/settings", R"({"theme":"dark"})").status, 200);
  EXPECT_EQ(call("POST", "/login/verify", R"({"email":"a@b.fr","code":"123456"})").status, 200);

  EXPECT_EQ(readFile(victim).value_or(""), "precious");
  EXPECT_EQ(fileMode(victim), 0644u);
  EXPECT_NE(readFile(home.file("settings.json")).value_or("").find("\"dark\""), std::string::npos);
  EXPECT_NE(readFile(home.file("session.json")).value_or("").find("a@b.fr"), std::string::npos);
}

TEST(CoreLifecycle, StartupFailuresEndWithFatalLine) {
  struct Case {
    const char* name;
    std::function<void(const std::string& home)> prepare;
    std::string want;
  } cases[] = {
      {"unreadable signing key",
       [](const std::string& home) { ASSERT_TRUE(atomicWrite(home + "/signing.key", "short\n")); },
       "tormel-core : clé illisible : signing.key"},
      {"data folder is a file",
       [](const std::string& home) { ASSERT_TRUE(atomicWrite(home + "/data", "x")); },
       "tormel-core : mkdir"},
      {"listen address without port", [](const std::string&) {}, "tormel-core : address 127.0.0.1: missing port in address"},
  };
  for (const auto& c : cases) {
    TempDir home;
    c.prepare(home.path());
    std::string dataDir = std::string(c.name) == "data folder is a file" ? home.path() + "/data" : home.path();
    std::string listen = std::string(c.name) == "listen address without port" ? "127.0.0.1" : "127.0.0.1:0";
    CoreProcess p(coreBinary(), {{"TORMEL_MOCK", "1"}, {"TORMEL_HOME", dataDir}, {"TORMEL_LISTEN", listen}});
    auto code = p.waitExit(20s);
    ASSERT_TRUE(code) << c.name;
    EXPECT_EQ(*code, 1) << c.name;
    EXPECT_NE(p.log().find(c.want), std::string::npos) << c.name << ": " << p.log();
    EXPECT_EQ(p.log().find("jeton dans"), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace tormel::e2e
