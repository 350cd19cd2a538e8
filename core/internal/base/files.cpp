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
  if (at < text.size() && text[at] >= 'A' && text[at] <= 'Z') text[at] = static_cast<char>(text[at] - 'A' + 'a');
  return Error(std::move(text), std::make_shared<const SystemError>(code));
}

bool isNotExist(const Error& e) {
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
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

namespace {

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

// Writes, syncs and closes a fresh file; removes it on any failure.
Status writeFresh(const std::string& path, std::string_view data, mode_t mode, int flags,
                  const OpenFileHook& hook = {}) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, mode);
  if (fd < 0) return fail(sysError("open", path, errno));
  Status st = writeAll(fd, data, path);
  if (st && ::fchmod(fd, mode) != 0) st = fail(sysError("chmod", path, errno));
  if (st && hook) st = hook(fd, path);
  if (st && ::fsync(fd) != 0) st = fail(sysError("sync", path, errno));
  if (::close(fd) != 0 && st) st = fail(sysError("close", path, errno));
  if (!st) ::unlink(path.c_str());
  return st;
}

void syncDir(const std::string& path) {
  std::string dir = path.substr(0, path.find_last_of('/') + 1);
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

Result<std::string> readOwnFile(const std::string& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open", path, errno));
  if (::fchmod(fd, mode) != 0) {
    int e = errno;
    ::close(fd);
    return fail(sysError("chmod", path, e));
  }
  auto out = readAll(fd, path);
  ::close(fd);
  return out;
}

Status writeFile(const std::string& path, std::string_view data, mode_t mode) {
  return writeFresh(path, data, mode, O_TRUNC);
}

Status atomicWrite(const std::string& path, std::string_view data, mode_t mode, const OpenFileHook& beforeRename) {
  std::string tmp = path + ".tmp";
  // A stale temporary file, or a link planted in its place, goes first: the new one is created
  // exclusively, so the write can never land in another file.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return fail(sysError("remove", tmp, errno));
  if (auto st = writeFresh(tmp, data, mode, O_EXCL | O_NOFOLLOW, beforeRename); !st) return st;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(sysError("rename", tmp + " " + path, e));
  }
  syncDir(path);
  return {};
}

Status createExclusive(const std::string& path, std::string_view data, mode_t mode) {
  uint8_t r[8];
  if (auto st = crypto::randomBytes(r); !st) return st;
  std::string tmp = path + ".new-" + hexEncode(r);
  if (auto st = writeFresh(tmp, data, mode, O_EXCL); !st) return st;
  int rc = ::link(tmp.c_str(), path.c_str());
  int e = errno;
  ::unlink(tmp.c_str());
  if (rc != 0) return fail(sysError("open", path, e));
  syncDir(path);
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
    if (auto s = mkdirAll(path.substr(0, slash), mode); !s) return s;
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return fail(sysError("mkdir", path, errno));
  return {};
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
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
