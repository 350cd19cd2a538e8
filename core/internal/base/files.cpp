/*
 * Reads and writes whole files and reports failures as errors that carry errno. Both
 * atomicWriteAt() and createExclusiveAt() prepare the complete content under a temporary name
 * through writeFresh(), then give it the final name, by rename to replace a file or by link to
 * refuse an existing one. Only after that is the folder synced, so that the new name lasts too.
 * Names are resolved against dirFd, or against the working directory when it is AT_FDCWD.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/crypto.h"

namespace tormel {

Error sysError(std::string_view op, std::string_view path, int code) {
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  text += std::strerror(code);
  // Go's texts are lower-case ("no such file or directory"); glibc's start with a capital.
  size_t at = text.size() - std::strlen(std::strerror(code));
  // Only the first letter of the reason changes, never the path: "open /Data: Permission denied"
  // becomes "open /Data: permission denied".
  if (at < text.size() && text[at] >= 'A' && text[at] <= 'Z') text[at] = static_cast<char>(text[at] - 'A' + 'a');
  return Error(std::move(text), std::make_shared<const SystemError>(code));
}

bool isNotExist(const Error& e) {
  // The whole cause chain is searched, so this still answers correctly after wrap().
  auto* s = e.find<SystemError>();
  return s && s->code == ENOENT;
}

bool isExist(const Error& e) {
  auto* s = e.find<SystemError>();
  return s && s->code == EEXIST;
}

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("write", path, errno));
    }
    // write() may take only part of the data: if it takes 4 of 10 bytes, the next round sends the
    // other 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> readAll(int fd, const std::string& path) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("read", path, errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

namespace {

// Writes, syncs and closes a fresh file `name` of the folder dirFd (shown names it in errors); removes
// it on any failure.
Status writeFresh(int dirFd, const std::string& name, const std::string& shown, std::string_view data, mode_t mode,
                  int flags, const OpenFileHook& hook = {}) {
  int fd = ::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, mode);
  if (fd < 0) return fail(sysError("open", shown, errno));
  Status st = writeAll(fd, data, shown);
  // The mode given to openat() is cut by the umask (0666 under 022 gives 0644) and ignored for an
  // existing file, so it is set again here.
  if (st && ::fchmod(fd, mode) != 0) st = fail(sysError("chmod", shown, errno));
  // The hook comes after the chmod so that its own mode wins, and before the fsync so that its
  // changes are synced as well.
  if (st && hook) st = hook(fd, shown);
  if (st && ::fsync(fd) != 0) st = fail(sysError("sync", shown, errno));
  // The file is closed even after a failure, but the first error is the one reported.
  if (::close(fd) != 0 && st) st = fail(sysError("close", shown, errno));
  if (!st) ::unlinkat(dirFd, name.c_str(), 0);
  return st;
}

// Makes a new name in the folder durable.
void syncDir(int dirFd, const std::string& name) {
  if (dirFd != AT_FDCWD) {
    ::fsync(dirFd);
    return;
  }
  // "/a/b" gives "/a/" and a plain "b" gives ".", the folder that holds the new name.
  std::string dir = name.substr(0, name.find_last_of('/') + 1);
  if (dir.empty()) dir = ".";
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open", path, errno));
  auto out = readAll(fd, path);
  ::close(fd);
  return out;
}

Status writeFile(const std::string& path, std::string_view data, mode_t mode) {
  return writeFresh(AT_FDCWD, path, path, data, mode, O_TRUNC);
}

Status atomicWriteAt(int dirFd, const std::string& name, const std::string& shown, std::string_view data,
                     mode_t mode, const OpenFileHook& beforeRename) {
  const std::string tmp = name + ".tmp", shownTmp = shown + ".tmp";
  // A stale temporary file, or a link planted in its place, goes first: the new one is created
  // exclusively, so the write can never land in another file.
  if (::unlinkat(dirFd, tmp.c_str(), 0) != 0 && errno != ENOENT) return fail(sysError("remove", shownTmp, errno));
  // O_EXCL makes this fail if something reappears at the temporary name after the removal above.
  if (auto st = writeFresh(dirFd, tmp, shownTmp, data, mode, O_EXCL | O_NOFOLLOW, beforeRename); !st) return st;
  if (::renameat(dirFd, tmp.c_str(), dirFd, name.c_str()) != 0) {
    // Saved first, because unlinkat() may overwrite errno.
    int e = errno;
    ::unlinkat(dirFd, tmp.c_str(), 0);
    return fail(sysError("rename", shownTmp + " " + shown, e));
  }
  syncDir(dirFd, name);
  return {};
}

Status atomicWrite(const std::string& path, std::string_view data, mode_t mode, const OpenFileHook& beforeRename) {
  return atomicWriteAt(AT_FDCWD, path, path, data, mode, beforeRename);
}

Status createExclusiveAt(int dirFd, const std::string& name, const std::string& shown, std::string_view data,
                         mode_t mode) {
  uint8_t r[8];
  if (auto st = crypto::randomBytes(r); !st) return st;
  // A random suffix gives concurrent creators separate temporary files; with a shared name, O_EXCL
  // would fail one of them before the link decides.
  const std::string suffix = ".new-" + hexEncode(r);
  const std::string tmp = name + suffix;
  if (auto st = writeFresh(dirFd, tmp, shown + suffix, data, mode, O_EXCL | O_NOFOLLOW); !st) return st;
  // Unlike a rename, a link fails if the name exists, so only one of several creators succeeds.
  // The temporary name goes either way; after a success the data lives on under the final one.
  int rc = ::linkat(dirFd, tmp.c_str(), dirFd, name.c_str(), 0);
  int e = errno;
  ::unlinkat(dirFd, tmp.c_str(), 0);
  if (rc != 0) return fail(sysError("open", shown, e));
  syncDir(dirFd, name);
  return {};
}

Status mkdirAll(const std::string& path, mode_t mode) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(sysError("mkdir", path, ENOTDIR));
  }
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    // For "a/b/c" with only "a" present, this climbs to "a", then creates "a/b" and "a/b/c" on the
    // way back.
    if (auto s = mkdirAll(path.substr(0, slash), mode); !s) return s;
  }
  // EEXIST is accepted because another process may create the folder between the stat() and this
  // call.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return fail(sysError("mkdir", path, errno));
  return {};
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  // An empty dir adds no slash, so the name stays relative instead of moving to the root.
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace tormel
