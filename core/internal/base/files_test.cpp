#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/temp_dir.h"

namespace tormel {
namespace {

class FileDir : public ::testing::Test {
 protected:
  std::string path(const char* name) { return joinPath(dir_, name); }
  static mode_t modeOf(const std::string& p) { return fileMode(p); }
  TempDir tmp_{"tormel-files"};
  const std::string dir_ = tmp_.path();
};

TEST_F(FileDir, AtomicWriteReplacesWholeFileWithMode0600) {
  auto p = path("settings.json");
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
  auto st = atomicWrite(p, "new");
  EXPECT_FALSE(st);
  EXPECT_EQ(*readFile(p), "old");
}

TEST_F(FileDir, CreateExclusiveNeverOverwrites) {
  auto p = path("wireguard.key");
  ASSERT_TRUE(createExclusive(p, "one\n"));
  auto again = createExclusive(p, "two\n");
  ASSERT_FALSE(again);
  EXPECT_TRUE(isExist(again.error()));
  EXPECT_EQ(*readFile(p), "one\n");
  EXPECT_EQ(modeOf(p), 0600u);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);
}

TEST_F(FileDir, ReadMissingFileIsNotExistWithGoText) {
  auto r = readFile(path("nope"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(isNotExist(r.error()));
  EXPECT_EQ(r.error().text(), "open " + path("nope") + ": no such file or directory");
}

TEST_F(FileDir, MkdirAllCreatesParents) {
  auto p = path("a/b/c");
  ASSERT_TRUE(mkdirAll(p, 0700));
  EXPECT_TRUE(std::filesystem::is_directory(p));
  EXPECT_EQ(modeOf(path("a")), 0700u);
  ASSERT_TRUE(mkdirAll(p, 0700));
  ASSERT_TRUE(atomicWrite(path("file"), "x"));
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
