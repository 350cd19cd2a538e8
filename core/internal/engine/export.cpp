// Receipt export and the safe write of its file.
#include "engine/export.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/fsuid.h>
#include <sys/syscall.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/strings.h"
#include "engine/engine.h"

namespace tormel::engine {

namespace {

Error invalidPath() { return apiErr(400, "invalid_path"); }

std::string timeText(int64_t ms) { return formatRFC3339(fromUnixMillis(ms)); }

// A fresh temporary file in the folder, never opened through a link, renamed onto name.
Status writeInto(int dir, const std::string& dirPath, const std::string& name, std::string_view data) {
  uint8_t r[8];
  if (auto st = crypto::randomBytes(r); !st) return st;
  const std::string tmp = ".tormel-recu-" + hexEncode(r) + ".tmp";
  const std::string tmpPath = joinPath(dirPath, tmp);
  int raw = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (raw < 0) return fail(sysError("open", tmpPath, errno));
  Status st;
  {
    Fd fd(raw);
    st = writeAll(fd.get(), data, tmpPath);
    if (st && ::fchmod(fd.get(), 0600) != 0) st = fail(sysError("chmod", tmpPath, errno));
    if (st && ::fsync(fd.get()) != 0) st = fail(sysError("sync", tmpPath, errno));
  }
  if (st && ::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0)
    st = fail(sysError("rename", tmpPath + " " + joinPath(dirPath, name), errno));
  if (!st) {
    ::unlinkat(dir, tmp.c_str(), 0);
    return st;
  }
  ::fsync(dir);
  return {};
}

#ifdef __linux__
// Who a thread becomes to act as a folder's owner: the owner's own groups, or the folder's group for
// a user the system does not know.
struct FsIdentity {
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;
};

FsIdentity ownerIdentity(uid_t uid, gid_t folderGroup) {
  FsIdentity id{uid, folderGroup, {}};
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return id;
  id.gid = pw.pw_gid;
  int n = 32;
  id.groups.resize(static_cast<size_t>(n));
  while (::getgrouplist(pw.pw_name, pw.pw_gid, id.groups.data(), &n) < 0) id.groups.resize(static_cast<size_t>(n));
  id.groups.resize(static_cast<size_t>(n));
  return id;
}

// Runs fn on a thread of its own whose file-system identity is id. The kernel keeps credentials per
// thread; the raw system calls change only this one (the C library's setgroups would change every
// thread), and the identity ends with the thread.
Status asIdentity(const FsIdentity& id, const std::function<Status()>& fn) {
  Status result;
  std::thread t([&] {
    if (::syscall(SYS_setgroups, id.groups.size(), id.groups.data()) != 0) {
      result = fail(sysError("setgroups", "", errno));
      return;
    }
    ::setfsgid(id.gid);
    ::setfsuid(id.uid);
    // An invalid id changes nothing and answers the current one.
    if (static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) != id.uid ||
        static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) != id.gid) {
      result = fail(strf("identité de fichiers %d refusée", id.uid));
      return;
    }
    result = fn();
  });
  t.join();
  return result;
}
#endif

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

Result<std::string> exportPath(const std::string& path, const Options& o, SysTime now) {
  if (!path.empty()) {
    if (path.front() != '/') return fail(invalidPath());
    std::string_view last = std::string_view(path).substr(path.find_last_of('/') + 1);
    size_t dot = last.find_last_of('.');
    if (dot == std::string_view::npos || !equalFoldAscii(last.substr(dot), ".json")) return fail(invalidPath());
    struct stat st{};
    if (::stat(dirName(path).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(invalidPath());
    return cleanPath(path);
  }
  const char* home = std::getenv("HOME");
  if (!home || !*home) return fail("$HOME is not defined");
  std::string folder = joinPath(home, "Downloads");
  if (o.mock && !o.dir.empty()) folder = joinPath(o.dir, "exports");
  if (auto st = mkdirAll(folder, 0700); !st) return fail(st.error());
  return joinPath(folder, defaultExportName(now));
}

Status writeExport(const std::string& path, std::string_view data, bool asFolderOwner) {
  const std::string dirPath = dirName(path);
  const std::string name = baseName(path);
  Fd dir(::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return fail(sysError("open", dirPath, errno));
  if (!asFolderOwner) return writeInto(dir.get(), dirPath, name, data);
  struct stat st{};
  if (::fstat(dir.get(), &st) != 0) return fail(sysError("stat", dirPath, errno));
  if (st.st_uid == 0) return fail(invalidPath());
#ifdef __linux__
  return asIdentity(ownerIdentity(st.st_uid, st.st_gid),
                    [&] { return writeInto(dir.get(), dirPath, name, data); });
#else
  return fail("export en tant que propriétaire du dossier non pris en charge sur ce système");
#endif
}

Result<std::string> Engine::exportReceipt(const Context& ctx, const std::string& path) {
  auto view = verification(ctx);
  if (!view) return fail(apiErr(404, "no_session"));
  if (!view->receipt) return fail(apiErr(502, "receipt_unavailable"));
  const SysTime now = clock_->wallNow();
  json::Writer w(json::Writer::Options{.escapeHtml = true, .indent = 2});
  w.value(receiptExport(*view, now, o_.identity->signPublic()));
  if (w.failed()) return fail("reçu : encodage impossible");
  auto target = exportPath(path, o_, now);
  if (!target) return fail(target.error());
  // Root writes a caller's path only as the owner of its folder.
  if (auto st = writeExport(*target, w.take() + "\n", !path.empty() && ::geteuid() == 0); !st) return fail(st.error());
  return *target;
}

}  // namespace tormel::engine
