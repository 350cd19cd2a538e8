#include "config/config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>

#include "base/files.h"
#include "base/temp_dir.h"

namespace tormel::config {
namespace {

Getenv envOf(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

class ConfigDir : public ::testing::Test {
 protected:
  static mode_t modeOf(const std::string& p) { return fileMode(p); }
  TempDir tmp_{"tormel-config"};
  const std::string dir_ = tmp_.path();
};

TEST_F(ConfigDir, LoadReadsEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    bool mock;
    std::string dataDir, api, listen;
  } cases[] = {
      {{{"HOME", dir_}}, false, dir_ + "/.config/Tormel", "https://tormelvpn.com", "127.0.0.1:47321"},
      {{{"HOME", dir_}, {"TORMEL_MOCK", "1"}}, true, dir_ + "/.config/Tormel-mock", "https://tormelvpn.com", "127.0.0.1:47321"},
      {{{"HOME", dir_}, {"TORMEL_MOCK", "true"}}, false, dir_ + "/.config/Tormel", "https://tormelvpn.com", "127.0.0.1:47321"},
      {{{"HOME", dir_}, {"TORMEL_MOCK", " 1"}}, false, dir_ + "/.config/Tormel", "https://tormelvpn.com", "127.0.0.1:47321"},
      {{{"HOME", dir_}, {"TORMEL_MOCK", "0"}}, false, dir_ + "/.config/Tormel", "https://tormelvpn.com", "127.0.0.1:47321"},
      {{{"TORMEL_HOME", dir_ + "/h"}, {"TORMEL_MOCK", "1"}, {"TORMEL_API", "https://api.example.test//"},
        {"TORMEL_LISTEN", "127.0.0.1:0"}},
       true, dir_ + "/h", "https://api.example.test//", "127.0.0.1:0"},
      {{{"HOME", dir_}, {"XDG_CONFIG_HOME", dir_ + "/xdg"}, {"TORMEL_HOME", ""}, {"TORMEL_API", ""}},
       false, dir_ + "/xdg/Tormel", "https://tormelvpn.com", "127.0.0.1:47321"},
  };
  for (const auto& c : cases) {
    auto cfg = Load(envOf(c.env));
    ASSERT_TRUE(cfg) << cfg.error().text();
    EXPECT_EQ(cfg->mock, c.mock);
    EXPECT_EQ(cfg->dataDir, c.dataDir);
    EXPECT_EQ(cfg->apiURL, c.api);
    EXPECT_EQ(cfg->listen, c.listen);
    EXPECT_TRUE(std::filesystem::is_directory(c.dataDir));
  }
}

TEST_F(ConfigDir, HomeFromTheUserDatabaseWhenHomeIsUnsetOrEmpty) {
  const std::string db = dir_ + "/db";
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::optional<std::string> userHome;  // the user database's entry
    std::string want;                     // the data folder, or the error
  } cases[] = {
      {"HOME first", {{"HOME", dir_}}, db, dir_ + "/.config/Tormel"},
      {"HOME unset", {}, db, db + "/.config/Tormel"},
      {"HOME empty", {{"HOME", ""}, {"TORMEL_MOCK", "1"}}, db, db + "/.config/Tormel-mock"},
      {"no home at all", {{"HOME", ""}}, std::nullopt, "$HOME is not defined"},
  };
  for (const auto& c : cases) {
    auto cfg = Load(envOf(c.env), [&] { return c.userHome; });
    EXPECT_EQ(cfg ? cfg->dataDir : cfg.error().text(), c.want) << c.name;
  }
  // The running user's own entry names a folder.
  auto own = userDatabaseHome();
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->starts_with("/") && std::filesystem::is_directory(*own)) << *own;
}

TEST(Config, SiteFor) {
  struct Case {
    std::string api, site, want;
  } cases[] = {
      {"https://api.example.test/", "", "https://api.example.test"},
      {"https://api.example.test//", "", "https://api.example.test"},
      {"http://127.0.0.1:8080/api", "", "http://localhost:3015"},
      {"http://[::1]:9/x", "", "http://localhost:3015"},
      {"http://localhost", "", "http://localhost:3015"},
      {"http://LOCALHOST:1", "", "http://LOCALHOST:1"},
      {"not a url", "", "https://tormelvpn.com"},
      {"example.com/api", "", "https://tormelvpn.com"},
      {"https://api.example.test", "https://site.example.test///", "https://site.example.test"},
      {"https://api.example.test/", "///", "https://api.example.test"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> env;
    if (!c.site.empty()) env["TORMEL_SITE"] = c.site;
    EXPECT_EQ(SiteFor(c.api, envOf(env)), c.want) << c.api << " / " << c.site;
  }
}

TEST_F(ConfigDir, PrepareDirRepairsModeAndOwner) {
  std::string d = dir_ + "/data";
  ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
  ASSERT_TRUE(prepareDirAs(d, 1000));
  EXPECT_EQ(modeOf(d), 0700u);
  if (::geteuid() != 0) GTEST_SKIP() << "the root case needs root";
  ASSERT_TRUE(prepareDirAs(d, 0));
  EXPECT_EQ(modeOf(d), 0710u);
  struct stat st{};
  ::stat(d.c_str(), &st);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, kStaffGroup);
}

// A link in place of the data folder must not hand its owner and mode to the folder it names, however
// its path is spelt (a trailing "/" makes the system follow it); a plain folder is taken in every spelling.
TEST_F(ConfigDir, ALinkedDataFolderIsRefusedInEverySpelling) {
  const std::string victim = dir_ + "/victim", link = dir_ + "/data", plain = dir_ + "/plain";
  ASSERT_EQ(::mkdir(victim.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  ASSERT_EQ(::mkdir(plain.c_str(), 0755), 0);
  struct stat before{};
  ASSERT_EQ(::stat(victim.c_str(), &before), 0);
  for (const char* spelling : {"", "/", "/.", "//", "/./"}) {
    SCOPED_TRACE(std::string("spelt ") + spelling);
    const std::string asLink = link + spelling;
    const std::string refused = "le dossier " + asLink + " est un lien symbolique : indiquez le dossier lui-même";
    for (uid_t euid : {uid_t{1000}, uid_t{0}}) {
      auto st = prepareDirAs(asLink, euid);
      ASSERT_FALSE(st) << euid;
      EXPECT_EQ(st.error().text(), refused);
    }
    auto held = OpenDataDir(asLink);
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().text(), refused);
    struct stat now{};
    ASSERT_EQ(::stat(victim.c_str(), &now), 0);
    EXPECT_EQ(now.st_mode, before.st_mode);
    EXPECT_EQ(now.st_uid, before.st_uid);
    EXPECT_EQ(now.st_gid, before.st_gid);
    EXPECT_TRUE(std::filesystem::is_empty(victim));

    ASSERT_EQ(::chmod(plain.c_str(), 0755), 0);
    ASSERT_TRUE(prepareDirAs(plain + spelling, ::geteuid()));
    EXPECT_EQ(modeOf(plain), ::geteuid() == 0 ? 0710u : 0700u);
    auto data = OpenDataDir(plain + spelling);
    ASSERT_TRUE(data) << data.error().text();
    ASSERT_TRUE(data->write("probe", "x"));
    EXPECT_EQ(readFile(plain + "/probe").value_or(""), "x");
    ASSERT_TRUE(data->remove("probe"));
  }
}

// As root, a data folder reached through a folder or a link another user controls is refused before
// anything is made or changed through it; root's own links are followed (macOS's /var is one).
TEST_F(ConfigDir, AsRootTheWayToTheDataFolderIsRootsAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to stand for other users";
  constexpr uid_t kUser = 41001;
  auto folder = [&](const std::string& name, uid_t owner, mode_t mode) {
    const std::string p = dir_ + "/" + name;
    ASSERT_EQ(::mkdir(p.c_str(), 0700), 0) << p;
    ASSERT_EQ(::chown(p.c_str(), owner, owner), 0) << p;
    ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
  };
  auto link = [&](const std::string& name, const std::string& to, uid_t owner) {
    const std::string p = dir_ + "/" + name;
    ASSERT_EQ(::symlink(to.c_str(), p.c_str()), 0) << p;
    ASSERT_EQ(::lchown(p.c_str(), owner, owner), 0) << p;
  };
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  folder("victim", 0, 0755);  // where the refused ways lead
  folder("root", 0, 0755);
  folder("root/inner", 0, 0755);
  folder("user", kUser, 0755);
  link("user/x", dir_ + "/victim", kUser);
  link("userlink", dir_ + "/victim", kUser);
  link("rootlink", dir_ + "/root", 0);
  link("relative", "root/inner", 0);
  link("rootlinkThroughUser", "user/x", 0);
  folder("group", 0, 0775);
  folder("sticky", 0, 01777);
  folder("root/users", kUser, 0755);
  auto at = [&](const std::string& name) { return dir_ + "/" + name; };
  const std::string byUser = "un dossier de l'utilisateur 41001", linkOfUser = "un lien de l'utilisateur 41001";

  struct Case {
    std::string data;
    std::string faultAt, why;  // the element at fault and why, "" when the folder is taken
  } cases[] = {
      {"user/data", "user", byUser},
      {"user/x/data", "user", byUser},
      {"userlink/data", "userlink", linkOfUser},
      {"rootlinkThroughUser/data", "user", byUser},
      {"group/data", "group", "un dossier où d'autres utilisateurs peuvent écrire"},
      {"root/../user/x/data/.", "user", byUser},
      {"root/users", "root/users", "appartient à l'utilisateur 41001"},
      {"rootlink/users/", "rootlink/users/", "appartient à l'utilisateur 41001"},
      {"sticky", "sticky", "est un dossier où d'autres utilisateurs peuvent écrire"},
      {"sticky/x/..", "sticky/x/..", "est un dossier où d'autres utilisateurs peuvent écrire"},
      {"rootlink/data", "", ""},
      {"relative/data/", "", ""},
      {"sticky/data", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    const std::string data = at(c.data);
    auto prepared = prepareDirAs(data, 0);
    auto opened = OpenDataDir(data);
    if (c.faultAt.empty()) {
      ASSERT_TRUE(prepared) << prepared.error().text();
      ASSERT_TRUE(opened) << opened.error().text();
      EXPECT_EQ(modeOf(data), 0710u);
      continue;
    }
    // The data folder itself is named as given; a folder on the way, as it was reached.
    const std::string refused = c.faultAt == c.data ? "le dossier de données " + data + " " + c.why
                                                    : "le dossier de données " + data + " passe par " + at(c.faultAt) + ", " + c.why;
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().text(), refused);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().text(), refused);
    EXPECT_TRUE(std::filesystem::is_empty(at("victim")));
    EXPECT_FALSE(std::filesystem::exists(at("user/data")));
    struct stat users{};
    ASSERT_EQ(::stat(at("root/users").c_str(), &users), 0);
    EXPECT_EQ(users.st_uid, kUser);
    EXPECT_EQ(users.st_mode & 07777, 0755u);
    EXPECT_TRUE(std::filesystem::is_empty(at("root/users")));
    struct stat sticky{};
    ASSERT_EQ(::stat(at("sticky").c_str(), &sticky), 0);
    EXPECT_EQ(sticky.st_uid, 0u);
    EXPECT_EQ(sticky.st_gid, 0u);
    EXPECT_EQ(sticky.st_mode & 07777, 01777u);
  }
  // A core that is not root keeps to its own rights and is not judged so.
  EXPECT_TRUE(prepareDirAs(at("user/mine"), kUser));
}

// A link of root's left in a user's folder (by "sudo ln -s", say) can be moved by that user into a
// sticky folder, where its owner no longer says who put it there: as root the start refuses it and
// the folder it leads to stays as it was.
TEST_F(ConfigDir, AsRootNoLinkIsFollowedInAFolderOthersMayWriteTo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to stand for another user";
  constexpr uid_t kUser = 41001;
  const std::string shared = dir_ + "/S", user = dir_ + "/U", victim = dir_ + "/V", victimData = victim + "/data";
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(::mkdir(user.c_str(), 0755), 0);
  ASSERT_EQ(::chown(user.c_str(), kUser, kUser), 0);
  ASSERT_EQ(::mkdir(victim.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(victimData.c_str(), 0755), 0);
  ASSERT_TRUE(writeFile(victimData + "/keep", "root's\n", 0644));
  ASSERT_EQ(::symlink(victim.c_str(), (user + "/rl").c_str()), 0);

  const pid_t mover = ::fork();
  ASSERT_GE(mover, 0);
  if (mover == 0) {
    if (::setgid(kUser) != 0 || ::setuid(kUser) != 0) ::_exit(1);
    ::_exit(::rename((user + "/rl").c_str(), (shared + "/T").c_str()) == 0 ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(mover, &status, 0), mover);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the user could not move root's link";
  struct stat moved{};
  ASSERT_EQ(::lstat((shared + "/T").c_str(), &moved), 0);
  ASSERT_TRUE(S_ISLNK(moved.st_mode) && moved.st_uid == 0);

  const std::string data = shared + "/T/data";
  const std::string refused = "le dossier de données " + data + " passe par " + shared +
                              "/T, un lien dans un dossier où d'autres utilisateurs peuvent écrire";
  auto prepared = prepareDirAs(data, 0);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().text(), refused);
  auto opened = OpenDataDir(data);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(), refused);
  struct stat st{};
  ASSERT_EQ(::stat(victimData.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(victimData)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"keep"});
}

// As root, with a data folder under a folder anyone may write to (as /tmp), another user flips the
// element between it and the data folder from nothing to a link to root's folder and back, as fast as
// it can, while start-ups run one after another. Whatever the interleaving, each start-up refuses or
// makes the way itself: the folder linked to keeps its owner, mode and contents.
TEST_F(ConfigDir, AsRootALinkRacedAgainstTheStartLeadsItNowhereElse) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to stand for another user";
  constexpr uid_t kUser = 41001;
  const std::string shared = dir_ + "/shared", flipped = shared + "/T", data = flipped + "/data";
  const std::string victim = dir_ + "/R", victimData = victim + "/data";
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(::mkdir(victim.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(victimData.c_str(), 0755), 0);
  ASSERT_TRUE(writeFile(victimData + "/keep", "root's\n", 0644));
  struct stat victimBefore{}, dataBefore{};
  ASSERT_EQ(::stat(victim.c_str(), &victimBefore), 0);
  ASSERT_EQ(::stat(victimData.c_str(), &dataBefore), 0);
  auto unchanged = [&]() -> std::string {
    struct stat v{}, d{};
    if (::stat(victim.c_str(), &v) != 0 || ::stat(victimData.c_str(), &d) != 0) return "gone";
    for (auto [now, before] : {std::pair{v, victimBefore}, std::pair{d, dataBefore}})
      if (now.st_uid != before.st_uid || now.st_gid != before.st_gid || now.st_mode != before.st_mode)
        return "owner " + std::to_string(now.st_uid) + ":" + std::to_string(now.st_gid) + ", mode " +
               std::to_string(now.st_mode & 07777);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(victimData)) names.push_back(e.path().filename());
    if (names != std::vector<std::string>{"keep"} || readFile(victimData + "/keep").value_or("") != "root's\n")
      return "new contents";
    return "";
  };

  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t flipper = ::fork();
  ASSERT_GE(flipper, 0);
  if (flipper == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::setgid(kUser) != 0 || ::setuid(kUser) != 0) ::_exit(1);
    (void)!::write(ready[1], "r", 1);
    for (;;) {
      ::symlink(victim.c_str(), flipped.c_str());
      ::unlink(flipped.c_str());
    }
  }
  ::close(ready[1]);
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{flipper};
  char r = 0;
  ASSERT_EQ(::read(ready[0], &r, 1), 1) << "the other user's process did not start";
  ::close(ready[0]);

  // A start-up as the core's: the folder made, then held, then its token written; "" when it ran.
  auto start = [&]() -> std::string {
    if (auto prepared = prepareDirAs(data, 0); !prepared) return prepared.error().text();
    auto held = OpenDataDir(data);
    if (!held) return held.error().text();
    if (auto wrote = held->write("api-token", "secret"); !wrote) return wrote.error().text();
    return readFile(data + "/api-token").value_or("") == "secret" ? "" : "token not in the data folder";
  };
  // Until the link was found and refused, and the way made and taken, many times each.
  int started = 0, refused = 0;
  for (int round = 0; round < 500 || started < 50 || refused < 50; ++round) {
    const std::string outcome = start();
    ++(outcome.empty() ? started : refused);
    ASSERT_EQ(unchanged(), "") << "round " << round << " (" << started << " start-ups, " << refused
                               << " refusals): " << (outcome.empty() ? "started" : outcome);
  // The next round finds the way as this one did: root's folder goes (no other user may remove it).
    struct stat st{};
    if (::lstat(flipped.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) std::filesystem::remove_all(flipped);
    ASSERT_EQ(::waitpid(flipper, nullptr, WNOHANG), 0) << "the other user's process ended";
  }
}

TEST_F(ConfigDir, ShareFileOnlyAsRootOnTheOpenFile) {
  std::string f = dir_ + "/api-token";
  ASSERT_TRUE(atomicWrite(f, "x"));
  int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(shareFileAs(fd, f, 1000));
  EXPECT_EQ(modeOf(f), 0600u);
  if (::geteuid() == 0) {
    ASSERT_TRUE(shareFileAs(fd, f, 0));
    EXPECT_EQ(modeOf(f), 0640u);
    struct stat st{};
    ::stat(f.c_str(), &st);
    EXPECT_EQ(st.st_gid, kStaffGroup);
  }
  ::close(fd);
  auto closed = shareFileAs(fd, f, 0);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), "chown " + f + ": bad file descriptor");
}

TEST_F(ConfigDir, OneLockPerDataFolder) {
  auto first = OpenDataDir(dir_);
  ASSERT_TRUE(first) << first.error().text();
  auto second = OpenDataDir(dir_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "le dossier de données " + dir_ + " est déjà utilisé par un autre tormel-core");
  {
    // A copy holds the lock too: it goes with the last one.
    std::optional<DataDir> held(std::move(*first));
    DataDir copy = *held;
    held.reset();
    EXPECT_FALSE(OpenDataDir(dir_));
  }
  EXPECT_TRUE(OpenDataDir(dir_));
  auto missing = OpenDataDir(dir_ + "/nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isNotExist(missing.error()));
}

}  // namespace
}  // namespace tormel::config
