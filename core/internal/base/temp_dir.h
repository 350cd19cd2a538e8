#pragma once
// Test support: a temporary folder removed with everything in it, a folder held as the data folder, and
// a file's permission bits.
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/datadir.h"

namespace tormel {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "tormel") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// The folder at path held open as a data folder; a test cannot go on without it.
inline DataDir heldDir(const std::string& path) {
  auto d = DataDir::open(path);
  if (!d) {
    std::fprintf(stderr, "%s\n", d.error().text().c_str());
    std::abort();
  }
  return std::move(*d);
}

// The permission bits (07777) of path, 0 when it cannot be read.
inline mode_t fileMode(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace tormel
