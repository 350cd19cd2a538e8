#pragma once
// For tests run as root: the private folders of two ordinary users, Ana and Bob (any ids will do: no
// account is needed). Bob's holds a file of his; Ana's holds a link to Bob's folder.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/files.h"
#include "base/temp_dir.h"

namespace tormel {

struct TwoUsers {
  static constexpr uid_t kAna = 41001, kBob = 41002;
  static constexpr std::string_view kBobsText = "bob's\n";

  explicit TwoUsers(const TempDir& tmp)
      : ana(tmp.file("ana")), bob(tmp.file("bob")), bobsFile(bob + "/recu.json"), anaToBob(ana + "/to-bob") {
    ready = folder(ana, kAna) && folder(bob, kBob) && writeFile(bobsFile, kBobsText, 0600) &&
            ::chown(bobsFile.c_str(), kBob, kBob) == 0 && ::symlink(bob.c_str(), anaToBob.c_str()) == 0;
  }

  // "" when path is a regular file of owner's, in the group of the same number, with mode 0600; else
  // what it is instead.
  static std::string notPrivateTo(const std::string& path, uid_t owner) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return path + ": missing";
    if (!S_ISREG(st.st_mode) || st.st_uid != owner || st.st_gid != owner || (st.st_mode & 07777) != 0600)
      return path + ": mode " + std::to_string(st.st_mode) + ", user " + std::to_string(st.st_uid) + ", group " +
             std::to_string(st.st_gid);
    return "";
  }

  // "" when Bob's folder is as it was made: his file alone, as it was.
  std::string bobsFolderChanged() const {
    if (auto why = notPrivateTo(bobsFile, kBob); !why.empty()) return why;
    if (readFile(bobsFile).value_or("") != kBobsText) return bobsFile + ": new content";
    if (std::distance(std::filesystem::directory_iterator(bob), {}) != 1) return bob + ": new entries";
    return "";
  }

  std::string ana, bob, bobsFile, anaToBob;
  bool ready = false;

 private:
  static bool folder(const std::string& path, uid_t id) {
    return ::mkdir(path.c_str(), 0700) == 0 && ::chown(path.c_str(), id, id) == 0;
  }
};

}  // namespace tormel
