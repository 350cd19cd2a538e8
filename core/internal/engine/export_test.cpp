// Receipt export: the file's form, where it goes, the refusals in their order, and the write that
// never goes through a link and, as root, acts as the target folder's owner.
#include "engine/export.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "backend/api_error.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/two_users.h"
#include "engine/flow_fixture_test.h"

namespace tormel::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

std::string codeOf(const Error& e) {
  auto* api = backend::findAPIError(e);
  return api ? std::to_string(api->status) + " " + api->code : e.text();
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Sets an environment variable for the scope of a test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_ ? old_->c_str() : nullptr); }
  void set(const char* value) {
    if (value)
      ::setenv(name_, value, 1);
    else
      ::unsetenv(name_);
    ::tzset();
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A folder that belongs to an ordinary user ("nobody") when the test runs as root.
struct UserFolder {
  explicit UserFolder(const TempDir& tmp) : path(tmp.file("user")) {
    ::mkdir(path.c_str(), 0700);
    if (::geteuid() != 0) return;
    passwd* pw = ::getpwnam("nobody");
    uid = pw ? pw->pw_uid : 65534;
    gid = pw ? pw->pw_gid : 65534;
    if (::chown(path.c_str(), uid, gid) != 0) ADD_FAILURE() << "chown";
  }
  std::string path;
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
};

TEST(ReceiptExport, FileForm) {
  Verification v;
  v.checkedAt = 1772357400999;  // 09:30:00.999
  v.gateway = GatewayInfo{"fra-07", "Francfort", "2.4.1", "ab", "2026-01-01", "https://x/<y>", true};
  v.checks = {Check{"receiptHash", "ok"}, Check{"anchor", "ok", 7, "2026-03-01T09:10:00Z"}};
  v.receipt = ReceiptView{.sessionId = "s-1",
                          .openedAt = 1772355600500,  // 09:00:00.5
                          .exit = {"relay", "relay-9", "Lyon", "192.0.2.9"},
                          .hash = "h",
                          .canonical = "c&d",
                          .signatures = {"sig-d", ""},
                          .registryKey = "rk"};
  std::vector<uint8_t> key(32, 1);
  auto x = receiptExport(v, fromUnixMillis(1772359200000), key);
  EXPECT_EQ(json::encodeIndented(x), R"({
  "format": "tormel-receipt/1",
  "exportedAt": "2026-03-01T10:00:00Z",
  "sessionId": "s-1",
  "openedAt": "2026-03-01T09:00:00Z",
  "exit": {
    "kind": "relay",
    "id": "relay-9",
    "city": "Lyon",
    "ip": "192.0.2.9"
  },
  "gateway": {
    "id": "fra-07",
    "city": "Francfort",
    "version": "2.4.1",
    "measurement": "ab",
    "publishedAt": "2026-01-01",
    "sourceUrl": "https://x/\u003cy\u003e",
    "attested": true
  },
  "canonical": "c\u0026d",
  "hash": "h",
  "signatures": {
    "device": "sig-d",
    "exit": ""
  },
  "devicePublicKey": "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=",
  "registryKey": "rk",
  "anchor": null,
  "checks": [
    {
      "key": "receiptHash",
      "state": "ok"
    },
    {
      "key": "anchor",
      "state": "ok",
      "block": 7,
      "at": "2026-03-01T09:10:00Z"
    }
  ],
  "checkedAt": "2026-03-01T09:30:00Z"
})");
}

TEST(ReceiptExport, PathRules) {
  TempDir tmp{"tormel-export"};
  const std::string t = tmp.path();
  ASSERT_TRUE(writeFile(t + "/file.json", "x"));
  struct Case {
    std::string path;
    std::string want;  // "" for a refusal
  } cases[] = {
      {t + "/recu.JSON", t + "/recu.JSON"},
      {t + "//x/../recu.json", t + "/recu.json"},  // x need not exist: the folder part is cleaned first
      {t + "/./recu.json", t + "/recu.json"},
      {"recu.json", ""},
      {"./recu.json", ""},
      {t + "/recu.txt", ""},
      {t + "/recu", ""},
      {t + "/recu.json.bak", ""},
      {t + "/a.json/", ""},
      {t + "/missing/recu.json", ""},
      {t + "/file.json/recu.json", ""},  // the "folder" is a file
      // A NUL byte would cut the path short where the system reads it.
      {t + "/evil\0.json"s, ""},
      {t + "\0zz/nul.json"s, ""},
      {t + "/\0.json"s, ""},
      {t + "/recu.json\0"s, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = exportPath(c.path, "", realNow());
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(codeOf(got.error()), "400 invalid_path");
      EXPECT_EQ(got.error().text(), "invalid_path");
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(ReceiptExport, DefaultFolders) {
  TempDir tmp{"tormel-export"};
  ScopedEnv tz("TZ", "UTC");
  const SysTime at = fromUnixMillis(1772357400999);
  EXPECT_EQ(defaultExportName(at), "tormel-recu-2026-03-01-093000.json");

  ScopedEnv home("HOME", tmp.file("home").c_str());
  EXPECT_EQ(exportPath("", "", at).value_or(""), tmp.file("home/Downloads/tormel-recu-2026-03-01-093000.json"));
  EXPECT_EQ(fileMode(tmp.file("home/Downloads")), 0700u);

  const std::string sim = tmp.file("data");
  EXPECT_EQ(exportPath("", sim, at).value_or(""), tmp.file("data/exports/tormel-recu-2026-03-01-093000.json"));
  EXPECT_EQ(fileMode(tmp.file("data/exports")), 0700u);

  // The simulated folder does not depend on a home folder.
  home.set(nullptr);
  EXPECT_EQ(exportPath("", sim, at).value_or(""), tmp.file("data/exports/tormel-recu-2026-03-01-093000.json"));
}

TEST(ReceiptExport, WriteReplacesLinksInsteadOfWritingThroughThem) {
  TempDir tmp{"tormel-export"};
  const std::string target = tmp.file("recu.json"), other = tmp.file("other.json"), victim = tmp.file("victim");
  ASSERT_TRUE(writeFile(victim, "precious"));
  ASSERT_EQ(::symlink(victim.c_str(), target.c_str()), 0);
  ASSERT_TRUE(writeExport(target, "one\n", std::nullopt));
  EXPECT_EQ(readFile(victim).value_or(""), "precious");
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(readFile(target).value_or(""), "one\n");
  EXPECT_EQ(fileMode(target), 0600u);

  // A hard link's other name keeps what it held.
  ASSERT_EQ(::link(target.c_str(), other.c_str()), 0);
  ASSERT_TRUE(writeExport(target, "two\n", std::nullopt));
  EXPECT_EQ(readFile(target).value_or(""), "two\n");
  EXPECT_EQ(readFile(other).value_or(""), "one\n");

  // A name that is a folder is a path the caller got wrong, and nothing is left behind.
  ASSERT_TRUE(mkdirAll(tmp.file("dir.json/inside"), 0700));
  auto onFolder = writeExport(tmp.file("dir.json"), "three\n", std::nullopt);
  ASSERT_FALSE(onFolder);
  EXPECT_EQ(codeOf(onFolder.error()), "400 invalid_path");
  EXPECT_EQ(entries(tmp.path()), (std::vector<std::string>{"dir.json", "other.json", "recu.json", "victim"}));
}

// A write that fails says so about the path the caller chose, never about the temporary file, and
// leaves nothing behind.
TEST(ReceiptExport, ErrorsNameTheChosenPath) {
  TempDir tmp{"tormel-export"};
  const std::string folder = tmp.file("locked"), target = folder + "/recu.json";
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(folder.c_str(), 0555), 0);
  // Root may write anywhere: this thread alone acts as an ordinary user on files meanwhile.
  const bool root = ::geteuid() == 0;
#ifdef SYS_setfsuid
  if (root) ::syscall(SYS_setfsuid, 41001);
#else
  if (root) GTEST_SKIP() << "no file-system user of a thread's own here";
#endif
  auto st = writeExport(target, "x\n", std::nullopt);
#ifdef SYS_setfsuid
  if (root) ::syscall(SYS_setfsuid, 0);
#endif
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "open " + target + ": permission denied");
  EXPECT_EQ(entries(folder), std::vector<std::string>{});
}

// As root for a caller who is root, in a folder of another user's: the file is the folder owner's, in
// the folder's group, whatever stood at its name before.
TEST(ReceiptExport, AsRootTheFileIsTheFolderOwners) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir tmp{"tormel-export"};
  UserFolder user(tmp);
  const gid_t group = user.gid == 4242 ? 4243 : 4242;  // not the owner's own group
  ASSERT_EQ(::chown(user.path.c_str(), user.uid, group), 0);
  const std::string victim = tmp.file("victim");
  ASSERT_TRUE(writeFile(victim, "precious"));
  struct Case {
    const char* what;
    std::function<void(const std::string&)> before;
  } cases[] = {
      {"a new name", [](const std::string&) {}},
      {"a link to root's file", [&](const std::string& at) { ASSERT_EQ(::symlink(victim.c_str(), at.c_str()), 0); }},
      {"a file of root's", [](const std::string& at) { ASSERT_TRUE(writeFile(at, "old", 0644)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string target = user.path + "/" + c.what + ".json";
    c.before(target);
    ASSERT_TRUE(writeExport(target, "one\n", uid_t{0}));
    struct stat st{};
    ASSERT_EQ(::lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, user.uid);
    EXPECT_EQ(st.st_gid, group);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(readFile(target).value_or(""), "one\n");
    EXPECT_EQ(readFile(victim).value_or(""), "precious");
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
  }
  EXPECT_EQ(entries(user.path),
            (std::vector<std::string>{"a file of root's.json", "a link to root's file.json", "a new name.json"}));

  // The owner's own rights apply: a folder its owner may not write to stays untouched.
  const std::string target = user.path + "/a new name.json";
  ASSERT_EQ(::chmod(user.path.c_str(), 0500), 0);
  auto st2 = writeExport(target, "two\n", uid_t{0});
  ASSERT_FALSE(st2);
  EXPECT_EQ(codeOf(st2.error()), "400 invalid_path");
  EXPECT_EQ(readFile(target).value_or(""), "one\n");
  ASSERT_EQ(::chmod(user.path.c_str(), 0700), 0);

  // A folder of root's is refused before anything is written.
  auto refused = writeExport(tmp.file("recu.json"), "x", uid_t{0});
  ASSERT_FALSE(refused);
  EXPECT_EQ(codeOf(refused.error()), "400 invalid_path");
  EXPECT_FALSE(fs::exists(tmp.file("recu.json")));
  ASSERT_TRUE(writeExport(tmp.file("recu.json"), "root\n", std::nullopt));
  struct stat st{};
  ASSERT_EQ(::stat(tmp.file("recu.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

// As root for an ordinary caller: only a folder of the caller's own takes the file, which is then
// theirs. Another user's private folder is refused and its file stays as it was, whether the folder is
// named or reached through a link in the caller's own.
TEST(ReceiptExport, AsRootOnlyInTheCallersOwnFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir tmp{"tormel-export"};
  TwoUsers users(tmp);
  ASSERT_TRUE(users.ready);
  for (const std::string& path : {users.bobsFile, users.anaToBob + "/recu.json"}) {
    SCOPED_TRACE(path);
    auto refused = writeExport(path, "ana's\n", TwoUsers::kAna);
    ASSERT_FALSE(refused);
    EXPECT_EQ(codeOf(refused.error()), "400 invalid_path");
    EXPECT_EQ(users.bobsFolderChanged(), "");
  }

  const std::string anas = users.ana + "/recu.json";
  ASSERT_TRUE(writeExport(anas, "ana's\n", TwoUsers::kAna));
  EXPECT_EQ(TwoUsers::notPrivateTo(anas, TwoUsers::kAna), "");
  EXPECT_EQ(readFile(anas).value_or(""), "ana's\n");
}

}  // namespace

namespace flowtest {
namespace {

TEST_F(FlowTest, ExportReceiptRefusalsInOrderThenTheFile) {
  Engine& e = start();
  const Context bg = Context::background();
  // Who the connection's user is, as the server would find out; asked only where it matters.
  std::optional<uid_t> caller;
  int asked = 0;
  const Engine::ExportCaller whoAsks = [&] {
    ++asked;
    return caller;
  };
  auto none = e.exportReceipt(bg, "relative.json", whoAsks);
  ASSERT_FALSE(none);
  EXPECT_EQ(codeOf(none.error()), "404 no_session");

  const std::string sid = connect("FR").str("sessionId");
  ASSERT_TRUE(e.disconnect(bg));

  // The service is asked before the path is looked at.
  backend_->set(backend_->onReceipt, [](const Context&, const std::string&) {
    return Result<backend::Receipt>(tormel::fail(transportError("connection refused")));
  });
  auto unavailable = e.exportReceipt(bg, "relative.json", whoAsks);
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(codeOf(unavailable.error()), "502 receipt_unavailable");
  backend_->set(backend_->onReceipt, {});
  EXPECT_EQ(codeOf(e.exportReceipt(bg, "relative.json", whoAsks).error()), "400 invalid_path");

  UserFolder user(*tmp_);
  // A NUL byte in the path is refused before anything is written.
  for (const std::string& nul : {user.path + "/evil\0.json"s, user.path + "\0zz/nul.json"s, user.path + "/\0.json"s}) {
    auto refused = e.exportReceipt(bg, nul, whoAsks);
    ASSERT_FALSE(refused) << *refused;
    EXPECT_EQ(codeOf(refused.error()), "400 invalid_path");
  }
  EXPECT_EQ(entries(user.path), std::vector<std::string>{});
  EXPECT_EQ(asked, 0);

  // As root, a caller who cannot be told is refused before anything is written.
  const bool root = ::geteuid() == 0;
  if (root) {
    auto unknown = e.exportReceipt(bg, user.path + "/recu.json", whoAsks);
    ASSERT_FALSE(unknown) << *unknown;
    EXPECT_EQ(codeOf(unknown.error()), "400 invalid_path");
    EXPECT_EQ(entries(user.path), std::vector<std::string>{});
    EXPECT_EQ(asked, 1);
    asked = 0;
  }

  caller = user.uid;
  auto written = e.exportReceipt(bg, user.path + "/./recu.JSON", whoAsks);
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(asked, root ? 1 : 0);
  EXPECT_EQ(*written, user.path + "/recu.JSON");
  auto text = readFile(*written);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("{\n  \"format\": \"tormel-receipt/1\",\n  \"exportedAt\": \"")) << *text;
  EXPECT_TRUE(text->ends_with("\n}\n")) << *text;
  EXPECT_EQ(fileMode(*written), 0600u);
  auto v = json::parse(*text);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->find("sessionId")->asString(), sid);
  EXPECT_EQ(v->find("devicePublicKey")->asString(), base64Encode(identity_->signPublic()));
  EXPECT_EQ(v->find("gateway")->find("id")->asString(), "fra-07");
  EXPECT_EQ(v->find("checks")->items().size(), 7u);
  for (const char* key : {"exportedAt", "openedAt", "checkedAt"}) {
    auto at = v->find(key)->asString();
    EXPECT_EQ(at.size(), 20u) << key << " " << at;
    EXPECT_TRUE(at.ends_with("Z")) << key;
    EXPECT_TRUE(parseRFC3339(at)) << key;
  }

  // Simulated, without a path: the data folder's "exports".
  auto byDefault = e.exportReceipt(bg, "", whoAsks);
  ASSERT_TRUE(byDefault) << byDefault.error().text();
  EXPECT_TRUE(byDefault->starts_with(dir_ + "/exports/tormel-recu-")) << *byDefault;
  EXPECT_EQ(readFile(*byDefault).value_or("").substr(0, 30), text->substr(0, 30));
  EXPECT_EQ(asked, root ? 1 : 0);
}

}  // namespace
}  // namespace flowtest
}  // namespace tormel::engine
