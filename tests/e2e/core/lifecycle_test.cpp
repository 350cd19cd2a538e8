// Start-up and shut-down of the real core program, simulated.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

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

  // 64 lowercase hexadecimal digits, which is 32 bytes.
  EXPECT_EQ(core.token.size(), 64u);
  EXPECT_EQ(core.token.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The expected mode depends on who runs the test: as root the group may read the token too,
  // otherwise only the owner may.
  EXPECT_EQ(fileMode(core.dataDir() + "/api-token"), ::geteuid() == 0 ? 0640u : 0600u);
  for (const char* key : {"wireguard.key", "signing.key"}) {
    auto text = readFile(core.dataDir() + "/" + key);
    ASSERT_TRUE(text) << key;
    // A 32-byte key takes 44 base64 characters, and the newline makes 45.
    EXPECT_EQ(text->size(), 45u);
    EXPECT_EQ(fileMode(core.dataDir() + "/" + key), 0600u);
  }

  // Sent without an Authorization header: the health route must answer callers that hold no token.
  auto health = httpRequest(core.port, {.path = "/health"});
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.header("Content-Type"), "application/json");
  EXPECT_EQ(health.body, "{\"mock\":true,\"ok\":true,\"version\":\"1.0.0\"}\n");

  core.proc->signal(SIGTERM);
  auto code = core.proc->waitExit(15s);
  // An empty result means the time ran out, so it is checked before the code is read. Exit code 0
  // shows that the core ended in good order on the signal.
  ASSERT_TRUE(code) << "still running after SIGTERM";
  EXPECT_EQ(*code, 0) << core.proc->log();
}

TEST(CoreLifecycle, NewTokenAtEveryStart) {
  // Both rounds share this folder, so the second start finds the first one's token file and has to
  // replace it.
  TempDir home;
  std::string first;
  for (int i = 0; i < 2; ++i) {
    int port = freePort();
    CoreProcess p(coreBinary(), {{"TORMEL_MOCK", "1"}, {"TORMEL_HOME", home.path()},
                                 {"TORMEL_LISTEN", "127.0.0.1:" + std::to_string(port)}});
    ASSERT_TRUE(p.waitHealthy(port)) << p.log();
    // Read only once the core is healthy. In the second round the old file is already there, and
    // an earlier read could return the first token.
    auto token = readFile(home.path() + "/api-token");
    ASSERT_TRUE(token);
    if (i == 0) first = *token;
    else EXPECT_NE(*token, first);
    // The core must be gone before the next round, since a second one on the same folder refuses
    // to start. SIGINT must end it as cleanly as SIGTERM does in the test above.
    p.signal(SIGINT);
    EXPECT_EQ(p.waitExit(15s), 0);
  }
}

TEST(CoreLifecycle, TakenPortLogsStartLineThenFatalLine) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0 in the zeroed address, so the kernel picks a free one; getsockname reads it
  // back below.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // The kernel gives the port in network byte order, while the address passed to the core needs it
  // as an ordinary number.
  int port = ntohs(a.sin_port);

  TempDir home;
  CoreProcess p(coreBinary(), {{"TORMEL_MOCK", "1"}, {"TORMEL_HOME", home.path()},
                               {"TORMEL_LISTEN", "127.0.0.1:" + std::to_string(port)}});
  // The socket stays open until the core has exited. Closed sooner, it would free the port and the
  // core could start normally.
  auto code = p.waitExit(20s);
  ::close(fd);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1);
  std::string log = p.log();
  size_t start = log.find("jeton dans");
  size_t fatal = log.find("tormel-core : listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use");
  ASSERT_NE(start, std::string::npos) << log;
  ASSERT_NE(fatal, std::string::npos) << log;
  // Both lines must be there, the start line first: the port is tried only after the token has
  // been announced.
  EXPECT_LT(start, fatal);
}

TEST(CoreLifecycle, SecondCoreOnTheSameFolderRefusesToStart) {
  MockCore first;
  ASSERT_FALSE(first.token.empty()) << first.proc->log();
  // The file may not exist yet, so only its presence is compared later, not its text.
  auto settingsBefore = readFile(first.dataDir() + "/settings.json");

  // The second core gets a free port of its own, so the shared folder is the only thing left to
  // refuse.
  CoreProcess second(coreBinary(), {{"TORMEL_MOCK", "1"}, {"TORMEL_HOME", first.dataDir()},
                                    {"TORMEL_LISTEN", "127.0.0.1:" + std::to_string(freePort())}});
  auto code = second.waitExit(20s);
  ASSERT_TRUE(code) << second.log();
  EXPECT_EQ(*code, 1);
  EXPECT_NE(second.log().find("tormel-core : le dossier de données " + first.dataDir() +
                              " est déjà utilisé par un autre tormel-core"),
            std::string::npos)
      << second.log();
  // The refusal must come before the token is announced; a token written by the second core would
  // lock out the first one's clients.
  EXPECT_EQ(second.log().find("jeton dans"), std::string::npos);

  // The first core's token file and settings are untouched, and it goes on serving.
  EXPECT_EQ(readFile(first.dataDir() + "/api-token").value_or(""), first.token);
  EXPECT_EQ(readFile(first.dataDir() + "/settings.json").has_value(), settingsBefore.has_value());
  EXPECT_EQ(first.call("GET", "/state").status, 200);

  // Once the first has stopped, the folder is free again.
  first.proc->signal(SIGTERM);
  // The wait matters: the folder is free only once the first core has really exited, not when the
  // signal is sent.
  ASSERT_EQ(first.proc->waitExit(15s), 0);
  const int thirdPort = freePort();
  CoreProcess third(coreBinary(), {{"TORMEL_MOCK", "1"}, {"TORMEL_HOME", first.dataDir()},
                                   {"TORMEL_LISTEN", "127.0.0.1:" + std::to_string(thirdPort)}});
  EXPECT_TRUE(third.waitHealthy(thirdPort)) << third.log();
}

// The core's files are replaced by way of a ".tmp" neighbour. A link waiting under that name would
// lead a plain open to the victim and overwrite it, so the test plants one for each of three files
// and then causes all three to be written.
TEST(CoreLifecycle, LinksPlantedInTheDataFolderAreNotWrittenThrough) {
  TempDir outside;
  const std::string victim = outside.file("victim");
  // Mode 0644 differs from the modes expected of the core's own files, so a change of mode made
  // through a link would show as well as a change of text.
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
  // The core was started by hand here, so this adds the token header to each request. It captures
  // port and token by reference and is valid only within this test.
  auto call = [&](const std::string& method, const std::string& path, const std::string& body) {
    return httpRequest(port, {.method = method, .path = path, .body = body,
                              .headers = {{"Authorization", "Bearer " + *token}}});
  };
  // The token was already written at start-up; these two requests make the core write
  // settings.json and session.json.
  EXPECT_EQ(call("PUT", "/settings", R"({"theme":"dark"})").status, 200);
  EXPECT_EQ(call("POST", "/login/verify", R"({"email":"a@b.fr","code":"123456"})").status, 200);

  EXPECT_EQ(readFile(victim).value_or(""), "precious");
  EXPECT_EQ(fileMode(victim), 0644u);
  // The victim would also be intact if nothing had been written at all, so the new contents must
  // be found in the real files.
  EXPECT_NE(readFile(home.file("settings.json")).value_or("").find("\"dark\""), std::string::npos);
  EXPECT_NE(readFile(home.file("session.json")).value_or("").find("a@b.fr"), std::string::npos);
}

// After start, the data folder's path now leads to another folder (root's own, with files of the same
// names): the core goes on with the folder it checked and opened, and touches nothing of the other.
TEST(CoreLifecycle, DataFolderSwappedForALinkAfterStartMovesNothing) {
  MockCore core;
  ASSERT_FALSE(core.token.empty()) << core.proc->log();
  // Signing in first puts a session.json in the real folder, so the logout after the swap has a
  // file to remove.
  ASSERT_EQ(core.call("POST", "/login/verify", R"({"email":"a@b.fr","code":"123456"})").status, 200);
  TempDir other;
  const char* const names[] = {"settings.json", "session.json", "last-session.json"};
  for (const char* name : names) ASSERT_TRUE(writeFile(other.file(name), "theirs", 0644));

  // The new name is beside the old one, so a plain rename is enough to move the folder and to
  // bring it back.
  const std::string data = core.dataDir(), moved = data + ".old";
  // Put back at the end, whatever happens, so that the folder is removed with the test.
  struct Swap {
    std::string data, moved;
    // unlink removes only the link, never the folder it leads to, and frees the name for the
    // rename. As swap is declared after core and other, it is destroyed before them, so the folder
    // is back in place when they clean up.
    ~Swap() {
      ::unlink(data.c_str());
      ::rename(moved.c_str(), data.c_str());
    }
  } swap{data, moved};
  // The rename has to come first, as symlink fails on a name that is still taken.
  ASSERT_EQ(::rename(data.c_str(), moved.c_str()), 0);
  ASSERT_EQ(::symlink(other.path().c_str(), data.c_str()), 0);

  // One request writes a file and the next removes one, so both kinds of change are tried after
  // the swap.
  EXPECT_EQ(core.call("PUT", "/settings", R"({"theme":"dark"})").status, 200);
  EXPECT_EQ(core.call("POST", "/logout").status, 204);

  for (const char* name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(readFile(other.file(name)).value_or(""), "theirs");
    EXPECT_EQ(fileMode(other.file(name)), 0644u);
  }
  // The changes must land in the folder opened at start, now under its new name: the theme is
  // saved there and the session is gone.
  EXPECT_NE(readFile(moved + "/settings.json").value_or("").find("\"dark\""), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(moved + "/session.json"));
}

TEST(CoreLifecycle, StartupFailuresEndWithFatalLine) {
  // Root's own file, readable by all: a key linked to it must leave it as it is.
  TempDir outside;
  const std::string victim = outside.file("victim");
  ASSERT_TRUE(writeFile(victim, "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=\n", 0644));
  // Mode, owner and group are noted before any case runs, because a core that took over the linked
  // folder could change them without touching a file in it.
  struct stat outsideBefore{};
  ASSERT_EQ(::stat(outside.path().c_str(), &outsideBefore), 0);
  auto linkData = [&](const std::string& home) {
    ASSERT_EQ(::symlink(outside.path().c_str(), (home + "/data").c_str()), 0);
  };
  // "%s" is replaced as plain text in the loop, not by printf.
  const std::string linkRefused = "tormel-core : le dossier %s est un lien symbolique : indiquez le dossier lui-même";
  struct Case {
    const char* name;
    // Receives the test's folder, not the data folder. An ASSERT that fails inside returns from
    // this function only: the test is marked as failed, but the core is still started for that
    // case.
    std::function<void(const std::string& home)> prepare;
    std::string want;         // "%s" stands for the data folder
    std::string sub = "";     // the data folder under the test's folder
    std::string listen = "127.0.0.1:0";
  } cases[] = {
      {"unreadable signing key",
       [](const std::string& home) { ASSERT_TRUE(atomicWrite(home + "/signing.key", "short\n")); },
       "tormel-core : clé illisible : signing.key"},
      {"signing key linked to another file",
       [&](const std::string& home) { ASSERT_EQ(::link(victim.c_str(), (home + "/signing.key").c_str()), 0); },
       "tormel-core : fichier refusé, laissé tel quel : %s/signing.key (2 liens au lieu d'un)"},
      {"data folder is a file",
       [](const std::string& home) { ASSERT_TRUE(atomicWrite(home + "/data", "x")); },
       "tormel-core : mkdir", "data"},
      // Every spelling of the link is the link: the folder it names is not taken over.
      {"data folder given as a link", linkData, linkRefused, "data"},
      {"data folder given as a link, spelt data/", linkData, linkRefused, "data/"},
      {"data folder given as a link, spelt data/.", linkData, linkRefused, "data/."},
      {"data folder given as a link, spelt data//", linkData, linkRefused, "data//"},
      {"data folder given as a link, spelt data/./", linkData, linkRefused, "data/./"},
      {"listen address without port", [](const std::string&) {}, "tormel-core : address 127.0.0.1: missing port in address",
       "", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    c.prepare(home.path());
    // The spelling is kept exactly as given, since the core's message must repeat it: "data/."
    // gives "<home>/data/." both in TORMEL_HOME and in the expected line.
    const std::string dataDir = c.sub.empty() ? home.path() : home.path() + "/" + c.sub;
    std::string want = c.want;
    if (auto at = want.find("%s"); at != std::string::npos) want.replace(at, 2, dataDir);
    CoreProcess p(coreBinary(), {{"TORMEL_MOCK", "1"}, {"TORMEL_HOME", dataDir}, {"TORMEL_LISTEN", c.listen}});
    auto code = p.waitExit(20s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 1);
    EXPECT_NE(p.log().find(want), std::string::npos) << p.log();
    // Unlike a taken port, these failures must all come before the token is announced.
    EXPECT_EQ(p.log().find("jeton dans"), std::string::npos);
  }
  EXPECT_EQ(fileMode(victim), 0644u);
  // One entry means that the victim is still alone: no case left a file in the folder behind the
  // link. This and the checks around it come after the loop, so they cover all the cases together.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside.path()), {}), 1);
  struct stat outsideAfter{};
  ASSERT_EQ(::stat(outside.path().c_str(), &outsideAfter), 0);
  EXPECT_EQ(outsideAfter.st_mode, outsideBefore.st_mode);
  EXPECT_EQ(outsideAfter.st_uid, outsideBefore.st_uid);
  EXPECT_EQ(outsideAfter.st_gid, outsideBefore.st_gid);
}

}  // namespace
}  // namespace tormel::e2e
