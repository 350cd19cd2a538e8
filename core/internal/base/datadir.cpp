/*
 * Opens the data folder once and does all later file work relative to that descriptor, with the
 * joined path used for messages. Reads go through one gate that checks a file's kind, link count
 * and owner before and after opening it, and only then is its content read or its mode changed.
 * Writes and exclusive creations are handed to the shared file helpers with the same descriptor.
 */
#include "base/datadir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/paths.h"
#include "base/strings.h"

namespace tormel {

Result<Fd> openFolderNoFollow(const std::string& path) {
  // A trailing "/" or "/." makes the system follow a link in the last place whatever O_NOFOLLOW says,
  // so the folder is opened by its last element itself.
  const std::string own = withoutTrailingSelf(path);
  Fd fd(::open(own.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd) return fd;
  // Saved at once, because the lstat below may overwrite errno.
  int e = errno;
  struct stat st{};
  // ENOTDIR also comes back for an ordinary file, so lstat decides whether a link was really the
  // reason; otherwise the system's own error is reported.
  if ((e == ENOTDIR || e == ELOOP) && ::lstat(own.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return fail(linkedFolder(path, e));
  return fail(sysError("open", path, e));
}

Error linkedFolder(const std::string& path, int code) {
  return Error(strf("le dossier %s est un lien symbolique : indiquez le dossier lui-même", path),
               std::make_shared<const SystemError>(code));
}

Result<DataDir> DataDir::open(const std::string& path) {
  auto fd = openFolderNoFollow(path);
  if (!fd) return fail(fd.error());
  return adopt(std::move(*fd), path, ::geteuid());
}

DataDir DataDir::adopt(Fd fd, std::string path, uid_t owner) {
  return DataDir(std::make_shared<const Fd>(std::move(fd)), std::move(path), owner);
}

Result<Fd> DataDir::openOwn(const std::string& name) const {
  const std::string shown = pathOf(name);
  auto check = [&](const struct stat& st) -> Status {
    std::string why;
    if (S_ISLNK(st.st_mode))
      why = "lien symbolique";
    else if (!S_ISREG(st.st_mode))
      why = "pas un fichier ordinaire";
    else if (st.st_nlink != 1)
      why = strf("%d liens au lieu d'un", static_cast<int64_t>(st.st_nlink));
    else if (st.st_uid != owner_)
      why = strf("appartient à l'utilisateur %d au lieu de %d", static_cast<int64_t>(st.st_uid),
                 static_cast<int64_t>(owner_));
    if (why.empty()) return ok();
    return fail(strf("fichier refusé, laissé tel quel : %s (%s)", shown, why));
  };
  // Looked at before it is opened, so that no device or pipe is ever opened; then checked again on
  // what was opened, which is what counts.
  struct stat st{};
  if (::fstatat(fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(sysError("open", shown, errno));
  if (auto s = check(st); !s) return fail(s.error());
  // The name may have changed since the first check: O_NOFOLLOW refuses a link put there, and
  // O_NONBLOCK keeps the open from waiting for a writer if it is now a pipe.
  Fd f(::openat(fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!f) return fail(sysError("open", shown, errno));
  // Reuses st for the opened file itself, whose identity can no longer change with the name.
  if (::fstat(f.get(), &st) != 0) return fail(sysError("stat", shown, errno));
  if (auto s = check(st); !s) return fail(s.error());
  return f;
}

Result<std::string> DataDir::read(std::string_view name) const {
  auto f = openOwn(std::string(name));
  if (!f) return fail(f.error());
  return readAll(f->get(), pathOf(name));
}

Result<std::string> DataDir::readOwn(std::string_view name, mode_t mode) const {
  auto f = openOwn(std::string(name));
  if (!f) return fail(f.error());
  // Acts on the descriptor that passed the checks, not on the name, so the mode lands on the very
  // file that is read next.
  if (::fchmod(f->get(), mode) != 0) return fail(sysError("chmod", pathOf(name), errno));
  return readAll(f->get(), pathOf(name));
}

Status DataDir::write(std::string_view name, std::string_view data, mode_t mode,
                      const OpenFileHook& beforeRename) const {
  return atomicWriteAt(fd(), std::string(name), pathOf(name), data, mode, beforeRename);
}

Status DataDir::createExclusive(std::string_view name, std::string_view data, mode_t mode) const {
  return createExclusiveAt(fd(), std::string(name), pathOf(name), data, mode);
}

Status DataDir::remove(std::string_view name) const {
  // Flag 0 removes files and links but not folders.
  if (::unlinkat(fd(), std::string(name).c_str(), 0) != 0 && errno != ENOENT)
    return fail(sysError("remove", pathOf(name), errno));
  return ok();
}

bool DataDir::exists(std::string_view name) const {
  struct stat st{};
  // Without following links, a link whose target is missing still counts as existing.
  return ::fstatat(fd(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace tormel
