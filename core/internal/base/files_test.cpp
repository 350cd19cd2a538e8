/*
 * Runs the file helpers on real files and checks content, mode and leftover names after both
 * success and failure. The fixture gives each test its own temporary folder, so the tests share no
 * files and can run in any order. Most cases target atomicWrite(): what it replaces, what it
 * leaves alone when it fails, and what it does with something already at its temporary name.
 */
#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "base/temp_dir.h"

namespace tormel {
namespace {

class FileDir : public ::testing::Test {
 protected:
  std::string path(const char* name) { return joinPath(dir_, name); }
  static mode_t modeOf(const std::string& p) { return fileMode(p); }
  // Must be declared before dir_, which is initialised from it.
  TempDir tmp_{"tormel-files"};
  const std::string dir_ = tmp_.path();
};

TEST_F(FileDir, AtomicWriteReplacesWholeFileWithMode0600) {
  auto p = path("settings.json");
  // Longer than the second text, so an overwrite in place without truncation would leave a visible
  // tail.
  ASSERT_TRUE(atomicWrite(p, "first version, longer"));
  ASSERT_TRUE(atomicWrite(p, "second"));
  EXPECT_EQ(*readFile(p), "second");
  EXPECT_EQ(modeOf(p), 0600u);
  EXPECT_FALSE(std::filesystem::exists(p + ".tmp"));
}

TEST_F(FileDir, AtomicWriteFailureLeavesOldFile) {
  auto p = path("keep.json");
  ASSERT_TRUE(atomicWrite(p, "old"));
  // A folder in place of the temporary file makes the write fail.
  std::filesystem::create_directory(p + ".tmp");
  // unlinkat() without AT_REMOVEDIR cannot remove a folder, so the call returns before anything is
  // written.
  auto st = atomicWrite(p, "new");
  EXPECT_FALSE(st);
  EXPECT_EQ(*readFile(p), "old");
}

TEST_F(FileDir, AtomicWriteNeverWritesThroughWhatLiesAtTheTemporaryName) {
  TempDir other("tormel-files-victim");
  const std::string victim = other.file("victim");
  struct Case {
    const char* name;
    std::function<void(const std::string& tmp)> plant;
  } cases[] = {
      {"symbolic link", [&](const std::string& tmp) { ASSERT_EQ(::symlink(victim.c_str(), tmp.c_str()), 0); }},
      {"dangling symbolic link",
       [&](const std::string& tmp) { ASSERT_EQ(::symlink(other.file("none").c_str(), tmp.c_str()), 0); }},
      {"hard link", [&](const std::string& tmp) { ASSERT_EQ(::link(victim.c_str(), tmp.c_str()), 0); }},
      {"stale file open to all", [&](const std::string& tmp) { ASSERT_TRUE(writeFile(tmp, "stale", 0666)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for each case, so that damage in one cannot hide or cause a failure in the
    // next.
    ASSERT_TRUE(writeFile(victim, "precious", 0644));
    auto p = path("settings.json");
    c.plant(p + ".tmp");
    ASSERT_TRUE(atomicWrite(p, "new"));
    EXPECT_EQ(*readFile(victim), "precious");
    // The victim has 0644 and the new file 0600, so a chmod that reached the victim through a link
    // would show here.
    EXPECT_EQ(modeOf(victim), 0644u);
    // Writing through the dangling link would have created this file.
    EXPECT_FALSE(std::filesystem::exists(other.file("none")));
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(p)));
    EXPECT_EQ(*readFile(p), "new");
    EXPECT_EQ(modeOf(p), 0600u);
    // symlink_status() does not follow links; a plain exists() would miss a dangling link left
    // behind.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(p + ".tmp")));
  }
}

TEST_F(FileDir, AtomicWriteHookActsOnTheOpenFile) {
  auto p = path("api-token");
  ASSERT_TRUE(atomicWrite(p, "old"));
  std::string seen;
  ASSERT_TRUE(atomicWrite(p, "new", 0600, [&](int fd, const std::string& name) -> Status {
    seen = name;
    // Differs from the 0600 passed in, which proves that the hook runs after the mode is set.
    if (::fchmod(fd, 0640) != 0) return fail(sysError("chmod", name, errno));
    return {};
  }));
  EXPECT_EQ(seen, p + ".tmp");
  EXPECT_EQ(modeOf(p), 0640u);
  // A failing hook leaves the old file and no temporary one.
  auto st = atomicWrite(p, "newer", 0600, [](int, const std::string&) -> Status { return fail("refusé"); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "refusé");
  // This is the content of the second write, the last one that succeeded.
  EXPECT_EQ(*readFile(p), "new");
  EXPECT_FALSE(std::filesystem::exists(p + ".tmp"));
}

TEST_F(FileDir, ReadMissingFileIsNotExistWithGoText) {
  auto r = readFile(path("nope"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(isNotExist(r.error()));
  // The lower-case "no" also covers the change of the first letter in sysError().
  EXPECT_EQ(r.error().text(), "open " + path("nope") + ": no such file or directory");
}

TEST_F(FileDir, MkdirAllCreatesParents) {
  auto p = path("a/b/c");
  ASSERT_TRUE(mkdirAll(p, 0700));
  EXPECT_TRUE(std::filesystem::is_directory(p));
  EXPECT_EQ(modeOf(path("a")), 0700u);
  // A folder that already exists counts as success.
  ASSERT_TRUE(mkdirAll(p, 0700));
  ASSERT_TRUE(atomicWrite(path("file"), "x"));
  // The parent "file" exists but is no folder, so the recursive call fails with ENOTDIR and
  // nothing is created.
  EXPECT_FALSE(mkdirAll(path("file/sub"), 0700));
}

TEST(Paths, JoinAndBase) {
  EXPECT_EQ(joinPath("/a/", "b"), "/a/b");
  EXPECT_EQ(joinPath("/a", "b"), "/a/b");
  EXPECT_EQ(baseName("/x/signing.key"), "signing.key");
  EXPECT_EQ(baseName("plain"), "plain");
}

}  // namespace
}  // namespace tormel
