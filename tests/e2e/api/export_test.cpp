// POST /receipt/export through the API of the real core, simulated.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "api_helpers.h"
#include "base/files.h"
#include "base/two_users.h"

namespace tormel::e2e {
namespace {

using namespace std::chrono_literals;

std::string body(const std::string& path) { return "{\"path\":" + json::encode(path) + "}"; }

// Connects and disconnects a signed-in core: it then has a last session to export.
void runASession(MockCore& core) {
  EventStream events(core.port, core.token);
  ASSERT_EQ(events.status(), 200);
  ASSERT_EQ(core.call("POST", "/connect", R"({"country":"FR"})").status, 202);
  ASSERT_TRUE(events.nextNamed("connected", 20s));
  ASSERT_EQ(core.call("POST", "/disconnect").status, 200);
}

TEST(ApiExport, RefusalsThenTheFileWhereAsked) {
  MockCore core;
  ASSERT_FALSE(core.token.empty()) << core.proc->log();
  ASSERT_EQ(signIn(core, "ana@example.org").status, 200);
  auto r = core.call("POST", "/receipt/export", body("relative.json"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, errorBody("no_session"));
  r = core.call("POST", "/receipt/export", R"({"path":5})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, errorBody("invalid_json"));

  runASession(core);
  if (HasFatalFailure()) return;

  r = core.call("POST", "/receipt/export", body("/tmp/recu.txt"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, errorBody("invalid_path"));

  // Without a path, simulated: the data folder's "exports".
  r = core.call("POST", "/receipt/export", "");
  ASSERT_EQ(r.status, 200) << r.body;
  std::string written = textAt(parsed(r), {"path"});
  EXPECT_TRUE(written.starts_with(core.dataDir() + "/exports/tormel-recu-")) << written;
  auto text = readFile(written);
  ASSERT_TRUE(text);
  EXPECT_EQ(textAt(parsed({.status = 200, .body = *text}), {"format"}), "tormel-receipt/1");

  // A caller's path: as root, in a folder of the user's, the file is theirs; a folder of root's is refused.
  TempDir tmp{"tormel-export-e2e"};
  std::string folder = tmp.file("user");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  uid_t owner = ::geteuid();
  if (owner == 0) {
    passwd* pw = ::getpwnam("nobody");
    owner = pw ? pw->pw_uid : 65534;
    ASSERT_EQ(::chown(folder.c_str(), owner, pw ? pw->pw_gid : 65534), 0);
    r = core.call("POST", "/receipt/export", body(tmp.file("recu.json")));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, errorBody("invalid_path"));
  }
  // A NUL byte anywhere in the path: refused, nothing written.
  for (const std::string& nul : {folder + "/evil\\u0000.json", folder + "\\u0000zz/nul.json", folder + "/\\u0000.json"}) {
    r = core.call("POST", "/receipt/export", "{\"path\":\"" + nul + "\"}");
    EXPECT_EQ(r.status, 400) << nul;
    EXPECT_EQ(r.body, errorBody("invalid_path")) << nul;
  }
  EXPECT_TRUE(std::filesystem::is_empty(folder));
  r = core.call("POST", "/receipt/export", body(folder + "//x/../recu.json"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"path\":" + json::encode(folder + "/recu.json") + "}\n");
  struct stat st{};
  ASSERT_EQ(::stat((folder + "/recu.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, owner);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(readFile(folder + "/recu.json").value_or("").substr(0, 40), text->substr(0, 40));
}

// As root, the core writes where a caller chose only for the user at the other end of the connection,
// whoever holds the token: in a folder of that user's the file is theirs; another user's private
// folder is refused and its file stays as it was, named or reached through a link however spelt.
TEST(ApiExport, AsRootOnlyInTheCallersOwnFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  MockCore core;
  ASSERT_FALSE(core.token.empty()) << core.proc->log();
  ASSERT_EQ(signIn(core, "ana@example.org").status, 200);
  runASession(core);
  if (HasFatalFailure()) return;

  TempDir tmp{"tormel-export-users"};
  TwoUsers users(tmp);
  ASSERT_TRUE(users.ready);
  auto exportAs = [&](uid_t user, const std::string& path) {
    HttpCall c{.method = "POST", .path = "/receipt/export", .body = body(path), .asUser = std::pair{user, user}};
    c.headers = {{"Authorization", "Bearer " + core.token}, {"Content-Type", "application/json"}};
    return httpRequest(core.port, c);
  };

  const std::string& toBob = users.anaToBob;
  for (const std::string& path : {users.bobsFile, toBob + "/recu.json", toBob + "/./recu.json", toBob + "//recu.json"}) {
    SCOPED_TRACE(path);
    auto r = exportAs(TwoUsers::kAna, path);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, errorBody("invalid_path"));
    EXPECT_EQ(users.bobsFolderChanged(), "");
  }

  for (const auto& [user, path] :
       {std::pair{TwoUsers::kAna, users.ana + "/recu.json"}, std::pair{TwoUsers::kBob, users.bobsFile}}) {
    SCOPED_TRACE(path);
    auto r = exportAs(user, path);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "{\"path\":" + json::encode(path) + "}\n");
    EXPECT_EQ(TwoUsers::notPrivateTo(path, user), "");
    EXPECT_EQ(textAt(parsed({.status = 200, .body = readFile(path).value_or("")}), {"format"}), "tormel-receipt/1");
  }
}

}  // namespace
}  // namespace tormel::e2e
