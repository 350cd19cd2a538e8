// Receipt export and the safe write of its file.
#include "engine/export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <optional>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/strings.h"
#include "config/config.h"
#include "engine/views.h"

namespace tormel::engine {

namespace {

Error invalidPath() { return apiErr(400, "invalid_path"); }

std::string timeText(int64_t ms) { return formatRFC3339(fromUnixMillis(ms)); }

// Who gets the file: the folder's owner and group, as a file created there by its owner would on
// macOS.
struct Owner {
  uid_t uid;
  gid_t gid;
};

// A fresh temporary file in the folder, never opened through a link, given to owner when set and
// renamed onto name. Errors name path, the one the caller chose, never the temporary file.
Status writeInto(int dir, const std::string& path, const std::string& name, std::string_view data,
                 std::optional<Owner> owner) {
  uint8_t r[8];
  if (auto st = crypto::randomBytes(r); !st) return st;
  const std::string tmp = ".tormel-recu-" + hexEncode(r) + ".tmp";
  int raw = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (raw < 0) return fail(sysError("open", path, errno));
  Status st;
  {
    Fd fd(raw);
    st = writeAll(fd.get(), data, path);
    if (st && ::fchmod(fd.get(), 0600) != 0) st = fail(sysError("chmod", path, errno));
    if (st && owner && ::fchown(fd.get(), owner->uid, owner->gid) != 0) st = fail(sysError("chown", path, errno));
    if (st && ::fsync(fd.get()) != 0) st = fail(sysError("sync", path, errno));
  }
  if (st && ::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0)
    st = errno == EISDIR ? fail(invalidPath()) : fail(sysError("rename", path, errno));
  if (!st) {
    ::unlinkat(dir, tmp.c_str(), 0);
    return st;
  }
  ::fsync(dir);
  return {};
}

}  // namespace

ReceiptExport receiptExport(const Verification& v, SysTime exportedAt, std::span<const uint8_t> devicePublicKey) {
  const ReceiptView& r = *v.receipt;
  return ReceiptExport{.exportedAt = formatRFC3339(exportedAt),
                       .sessionId = r.sessionId,
                       .openedAt = timeText(r.openedAt),
                       .exit = r.exit,
                       .gateway = v.gateway,
                       .canonical = r.canonical,
                       .hash = r.hash,
                       .signatures = r.signatures,
                       .devicePublicKey = base64Encode(devicePublicKey),
                       .registryKey = r.registryKey,
                       .anchor = r.anchor,
                       .checks = v.checks,
                       .checkedAt = timeText(v.checkedAt)};
}

std::string defaultExportName(SysTime t) {
  std::time_t secs = SystemClock::to_time_t(t);
  std::tm local{};
  ::localtime_r(&secs, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d-%H%M%S", &local);
  return std::string("tormel-recu-") + buf + ".json";
}

Result<std::string> exportPath(const std::string& path, const std::string& simulatedDir, SysTime now) {
  if (!path.empty()) {
    // The system would read a path only up to a NUL byte: refused before the file system is asked.
    if (path.find('\0') != std::string::npos || path.front() != '/') return fail(invalidPath());
    std::string_view last = std::string_view(path).substr(path.find_last_of('/') + 1);
    size_t dot = last.find_last_of('.');
    if (dot == std::string_view::npos || !equalFoldAscii(last.substr(dot), ".json")) return fail(invalidPath());
    struct stat st{};
    if (::stat(dirName(path).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(invalidPath());
    return cleanPath(path);
  }
  std::string folder;
  if (!simulatedDir.empty()) {
    folder = joinPath(simulatedDir, "exports");
  } else {
    // Under launchd HOME may be unset: the user database knows the home folder then.
    auto home = config::homeDir();
    if (!home) return fail(home.error());
    folder = joinPath(*home, "Downloads");
  }
  if (auto st = mkdirAll(folder, 0700); !st) return fail(st.error());
  return joinPath(folder, defaultExportName(now));
}

Status writeExport(const std::string& path, std::string_view data, std::optional<uid_t> forUser) {
  const std::string dirPath = dirName(path);
  const std::string name = baseName(path);
  // Everything below goes through this one descriptor: the folder cannot be swapped once checked, and
  // it is judged by what was opened, however its path was spelt or whatever link led there.
  Fd dir(::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return fail(sysError("open", path, errno));
  if (!forUser) return writeInto(dir.get(), path, name, data, std::nullopt);
  struct stat st{};
  if (::fstat(dir.get(), &st) != 0) return fail(sysError("stat", path, errno));
  if (st.st_uid == 0 || (*forUser != 0 && st.st_uid != *forUser)) return fail(invalidPath());
  // Root does not write for the owner where the owner could not write: a folder the caller chose but
  // may not write to is refused like any other path it may not use.
  if ((st.st_mode & (S_IWUSR | S_IXUSR)) != (S_IWUSR | S_IXUSR)) return fail(invalidPath());
  return writeInto(dir.get(), path, name, data, Owner{st.st_uid, st.st_gid});
}

}  // namespace tormel::engine
