/*
 * Exercises DataDir on real files in temporary folders, with a second folder standing for the
 * places a link could lead to. The tests plant something under a name, call DataDir, then check
 * both the answer and that whatever should stay untouched has kept its content and attributes.
 * They cover refused kinds of file, missing files, exclusive creation, a folder replaced after
 * opening, and a folder given as a link.
 */
#include "base/datadir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "base/temp_dir.h"

namespace tormel {
namespace {

namespace fs = std::filesystem;

// The attributes a mistaken chmod, link or chown would alter; the defaulted comparison lets a test
// compare before and after in one line.
struct Seen {
  mode_t mode = 0;
  nlink_t links = 0;
  uid_t owner = 0;
  bool operator==(const Seen&) const = default;
};

// What a test checks was not changed, without following a link.
Seen seen(const std::string& path) {
  struct stat st{};
  // A missing file gives all zeros, which differs from any real file since that has at least one
  // link.
  if (::lstat(path.c_str(), &st) != 0) return {};
  return Seen{st.st_mode, st.st_nlink, st.st_uid};
}

class DataDirTest : public ::testing::Test {
 protected:
  TempDir tmp_{"tormel-datadir"};
  TempDir outside_{"tormel-datadir-outside"};
  // Members are built in order of declaration, so the folders above must come before the paths
  // taken from them.
  const std::string dir_ = tmp_.path();
  const std::string victim_ = outside_.file("victim");
};

// Only a regular file with one link, owned by the core's user, is read; anything else is refused with
// a message naming it, and nothing about it changes (above all not the mode of a file it leads to).
TEST_F(DataDirTest, OnlyTheCoresOwnFilesAreReadAndNothingElseIsTouched) {
  const std::string owner = std::to_string(::geteuid());
  struct Case {
    const char* name;
    std::function<void(const std::string& at)> plant;
    std::string why;  // empty: read
  } cases[] = {
      {"regular file", [](const std::string& at) { ASSERT_TRUE(writeFile(at, "precious", 0644)); }, ""},
      {"hard link", [&](const std::string& at) { ASSERT_EQ(::link(victim_.c_str(), at.c_str()), 0); },
       "2 liens au lieu d'un"},
      {"symbolic link", [&](const std::string& at) { ASSERT_EQ(::symlink(victim_.c_str(), at.c_str()), 0); },
       "lien symbolique"},
      {"named pipe", [](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }, "pas un fichier ordinaire"},
      {"folder", [](const std::string& at) { ASSERT_EQ(::mkdir(at.c_str(), 0755), 0); }, "pas un fichier ordinaire"},
      {"another user's file",
       [](const std::string& at) {
         ASSERT_TRUE(writeFile(at, "precious", 0644));
         ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
       },
       "appartient à l'utilisateur 65534 au lieu de " + owner},
  };
  auto data = heldDir(dir_);
  for (const auto& c : cases) {
    // Both read paths run against each case, since only readOwn changes a mode and must do so
    // after the checks.
    for (bool own : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (own ? ", read with a mode" : ", read"));
      if (std::string(c.name) == "another user's file" && ::geteuid() != 0) continue;  // chown needs root
      // The previous round may have left a folder or pipe here, hence remove_all. The victim is
      // removed too, so that each round starts with a fresh file of mode 0644.
      fs::remove_all(dir_ + "/key");
      fs::remove(victim_);
      // The target of the links: root's own file, readable by all.
      ASSERT_TRUE(writeFile(victim_, "precious", 0644));
      c.plant(dir_ + "/key");
      // Taken after planting, because making the hard link itself raises the victim's link count
      // from 1 to 2.
      const Seen before = seen(dir_ + "/key"), victimBefore = seen(victim_);

      auto text = own ? data.readOwn("key", 0600) : data.read("key");
      if (c.why.empty()) {
        ASSERT_TRUE(text) << text.error().text();
        EXPECT_EQ(*text, "precious");
        // A plain read leaves 0644 as it was; readOwn brings it to the 0600 asked for.
        EXPECT_EQ(fileMode(dir_ + "/key"), own ? 0600u : 0644u);
        continue;
      }
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error().text(), "fichier refusé, laissé tel quel : " + dir_ + "/key (" + c.why + ")");
      EXPECT_EQ(seen(dir_ + "/key"), before);
      EXPECT_EQ(seen(victim_), victimBefore);
      // A chmod that went through either link would show here as 0600.
      EXPECT_EQ(fileMode(victim_), 0644u);
      EXPECT_EQ(readFile(victim_).value_or(""), "precious");
    }
  }
}

TEST_F(DataDirTest, MissingFileIsNotExistWithItsPath) {
  auto r = heldDir(dir_).read("none");
  ASSERT_FALSE(r);
  EXPECT_TRUE(isNotExist(r.error()));
  EXPECT_EQ(r.error().text(), "open " + dir_ + "/none: no such file or directory");
}

TEST_F(DataDirTest, CreateExclusiveNeverOverwrites) {
  auto data = heldDir(dir_);
  // No mode is passed, so the default 0600 is what the check further down expects.
  ASSERT_TRUE(data.createExclusive("wireguard.key", "one\n"));
  auto again = data.createExclusive("wireguard.key", "two\n");
  ASSERT_FALSE(again);
  // Callers can tell a file already there from other failures, and the first content must survive
  // the second attempt.
  EXPECT_TRUE(isExist(again.error()));
  EXPECT_EQ(again.error().text(), "open " + dir_ + "/wireguard.key: file exists");
  EXPECT_EQ(*readFile(dir_ + "/wireguard.key"), "one\n");
  EXPECT_EQ(fileMode(dir_ + "/wireguard.key"), 0600u);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), {}), 1);
}

// A folder swapped for a link after it was opened: every call still lands in the folder first opened,
// and the folder the link names is neither read, written, nor emptied.
TEST_F(DataDirTest, AFolderSwappedForALinkMovesNothing) {
  const std::string path = dir_ + "/data", moved = dir_ + "/data.old", other = outside_.path();
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  auto data = heldDir(path);
  ASSERT_TRUE(data.write("mine.json", "mine"));
  // mine.json exists in both folders with different content, so reading it shows which folder was
  // reached.
  for (const char* name : {"settings.json", "session.json", "last-session.json", "mine.json"})
    ASSERT_TRUE(writeFile(other + "/" + name, "theirs", 0644));
  // The rename changes only the name; the descriptor held by data still refers to the same folder,
  // now called data.old.
  ASSERT_EQ(::rename(path.c_str(), moved.c_str()), 0);
  ASSERT_EQ(::symlink(other.c_str(), path.c_str()), 0);

  EXPECT_EQ(data.read("mine.json").value_or(""), "mine");
  EXPECT_FALSE(data.exists("settings.json"));
  ASSERT_TRUE(data.write("settings.json", "new"));
  // Neither session file exists in the held folder, so both removals succeed as no-ops, while the
  // files of those names in the other folder must remain.
  ASSERT_TRUE(data.remove("session.json"));
  ASSERT_TRUE(data.remove("last-session.json"));
  ASSERT_TRUE(data.createExclusive("signing.key", "key\n"));

  EXPECT_EQ(readFile(moved + "/settings.json").value_or(""), "new");
  EXPECT_EQ(readFile(moved + "/signing.key").value_or(""), "key\n");
  for (const char* name : {"settings.json", "session.json", "last-session.json", "mine.json"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(readFile(other + "/" + name).value_or(""), "theirs");
    EXPECT_EQ(fileMode(other + "/" + name), 0644u);
  }
  // signing.key was created after the swap, so finding it here would mean the path had been
  // resolved again.
  EXPECT_FALSE(fs::exists(other + "/signing.key"));
}

TEST_F(DataDirTest, AFolderGivenAsALinkIsRefusedByName) {
  const std::string link = dir_ + "/data";
  ASSERT_EQ(::symlink(outside_.path().c_str(), link.c_str()), 0);
  auto d = DataDir::open(link);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), "le dossier " + link + " est un lien symbolique : indiquez le dossier lui-même");
  // A name that does not exist must keep its plain not-found error and not be reported as a link.
  auto missing = DataDir::open(dir_ + "/none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isNotExist(missing.error()));
}

}  // namespace
}  // namespace tormel
