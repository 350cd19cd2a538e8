#pragma once
// The data folder, held open since it was checked at start: every file of it is reached through that
// descriptor, never by a joined path, so a folder swapped for a link under the same name later does not
// move what the core reads, writes or deletes.
#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"
#include "base/files.h"

namespace tormel {

class DataDir {
 public:
  // Opens path itself, never through a link; a link in its place answers with a message saying so.
  // The files read are expected to belong to the effective user.
  static Result<DataDir> open(const std::string& path);
  // Holds an open folder (path names it in errors); the files read are expected to belong to owner.
  static DataDir adopt(Fd fd, std::string path, uid_t owner);

  const std::string& path() const { return path_; }
  int fd() const { return fd_->get(); }
  // The path of a file of the folder, for messages.
  std::string pathOf(std::string_view name) const { return joinPath(path_, name); }

  // Reads a file of the core's own: a regular file with one link, owned by the expected user, checked
  // before it is opened and again once it is. Anything else is refused and left exactly as it is.
  Result<std::string> read(std::string_view name) const;
  // The same, then the mode set on the file that was read (never before the check).
  Result<std::string> readOwn(std::string_view name, mode_t mode) const;
  // The atomic write of files.h, in this folder.
  Status write(std::string_view name, std::string_view data, mode_t mode = 0600,
               const OpenFileHook& beforeRename = {}) const;
  // The exclusive creation of files.h, in this folder.
  Status createExclusive(std::string_view name, std::string_view data, mode_t mode = 0600) const;
  // Deletes the name (a link, never what it points to); a missing one is no error.
  Status remove(std::string_view name) const;
  // Something, of any kind, has this name.
  bool exists(std::string_view name) const;

 private:
  DataDir(std::shared_ptr<const Fd> fd, std::string path, uid_t owner)
      : fd_(std::move(fd)), path_(std::move(path)), owner_(owner) {}
  Result<Fd> openOwn(const std::string& name) const;

  std::shared_ptr<const Fd> fd_;  // shared by every copy: the folder stays open while one lives
  std::string path_;
  uid_t owner_;
};

// Opens path as a folder, itself and never through a link, however it is spelt ("link/", "link/." and
// "link//" are the link too): O_NOFOLLOW's "not a directory" or "too many levels of symbolic links"
// become a message that names the path.
Result<Fd> openFolderNoFollow(const std::string& path);
// The refusal of a folder given as a link (code: what the system said of it).
Error linkedFolder(const std::string& path, int code);

}  // namespace tormel
