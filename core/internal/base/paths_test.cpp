/*
 * Runs one table of paths through both functions, from empty text to ".." beyond the root.
 */
#include "base/paths.h"

#include <gtest/gtest.h>

namespace tormel {
namespace {

// The folder is cut at the last slash before any cleaning, so "/tmp/a.json/" is its own folder and
// "/a/.." gives "/a".
TEST(Paths, CleanAndDirName) {
  struct Case {
    const char* in;
    const char* clean;
    const char* dir;
  } cases[] = {
      {"", ".", "."},
      {"/", "/", "/"},
      {"recu.json", "recu.json", "."},
      {"/tmp//x/../recu.json", "/tmp/recu.json", "/tmp"},
      {"/tmp/./a/b/../../recu.json", "/tmp/recu.json", "/tmp"},
      {"/../../tmp/recu.json", "/tmp/recu.json", "/tmp"},
      {"/tmp/a.json/", "/tmp/a.json", "/tmp/a.json"},
      {"a/../../b", "../b", ".."},
      {"./a/./", "a", "a"},
      {"//a//b//", "/a/b", "/a/b"},
      {"/a/..", "/", "/a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cleanPath(c.in), c.clean) << c.in;
    EXPECT_EQ(dirName(c.in), c.dir) << c.in;
  }
}

}  // namespace
}  // namespace tormel
