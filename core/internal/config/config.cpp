#include "config/config.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "base/files.h"
#include "base/paths.h"
#include "base/strings.h"

namespace tormel::config {

namespace {

std::optional<std::string> nonEmpty(const Getenv& env, std::string_view name) {
  auto v = env(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Owner and mode go on the open file, so a link swapped in under the name cannot redirect them.
Status chownToStaff(int fd, const std::string& path) {
  while (::fchown(fd, 0, kStaffGroup) != 0) {
    if (errno == EINTR) continue;
    return fail(sysError("chown", path, errno));
  }
  return {};
}

Status chmodFd(int fd, const std::string& path, mode_t mode) {
  if (::fchmod(fd, mode) != 0) return fail(sysError("chmod", path, errno));
  return {};
}

// Owner and mode of the data folder, set on the open folder.
Status prepareOpenDir(int fd, const std::string& dir, uid_t euid) {
  if (euid != 0) return chmodFd(fd, dir, 0700);
  if (auto st = chownToStaff(fd, dir); !st) return st;
  return chmodFd(fd, dir, 0710);
}

// The data folder, reached one element at a time from "/" through descriptors, so that what is judged
// is what is used and no name can be swapped between a look and an act: each element is opened
// relative to its folder's descriptor without following a link and judged on what was opened; a
// missing one is made relative to that descriptor, then opened like any other.
//
// As root (judge), every folder on the way must be out of other users' hands, as sshd judges a home
// folder: whoever controls a folder above the data folder can swap what lies below for a folder or a
// link of their choosing. A folder passes when root owns it and neither group nor others may write to
// it unless it is sticky (as /tmp); a link is followed only when root owns it, its own folder having
// passed, unless others may write to that folder (a sticky one): a user may move a link of root's in
// there from a folder of their own, so its owner tells nothing. The data folder itself must be root's
// and closed to others' writes: a shared folder (such as /tmp) is never taken over. The error names the
// element at fault. A link in the data folder's own place is refused, whoever owns it.
Result<Fd> openDataFolder(const std::string& dir, bool create, bool judge) {
  std::string path = withoutTrailingSelf(dir);
  if (path.empty() || path.front() != '/') {
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return fail(sysError("getcwd", dir, errno));
    path = joinPath(cwd, path);
  }
  // The elements still to walk, the next one last, as they are spelt (a ".." after a link leads where
  // the link's target leads, so nothing is cleaned lexically).
  std::vector<std::string> todo;
  auto push = [&todo](std::string_view elements) {
    auto parts = split(elements, '/');
    for (auto it = parts.rbegin(); it != parts.rend(); ++it)
      if (!it->empty() && *it != ".") todo.emplace_back(*it);
  };
  push(path);
  auto refused = [&](const std::string& at, const std::string& why) {
    return fail(strf("le dossier de données %s passe par %s, %s", dir, at, why));
  };
  constexpr std::string_view kShared = "un dossier où d'autres utilisateurs peuvent écrire";
  auto othersWrite = [](const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; };
  auto judgeFolder = [&](const std::string& at, const struct stat& st) -> Status {
    if (!judge) return ok();
    if (st.st_uid != 0) return refused(at, strf("un dossier de l'utilisateur %d", int64_t(st.st_uid)));
    if (othersWrite(st) && (st.st_mode & S_ISVTX) == 0) return refused(at, std::string(kShared));
    return ok();
  };

  struct Folder {
    Fd fd;
    std::string path;  // for messages: folders that passed, no link left in it
    struct stat st;
  };
  std::vector<Folder> way;  // "/" first, the folder the walk stands in last
  struct stat st{};
  Fd root(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root || ::fstat(root.get(), &st) != 0) return fail(sysError("open", "/", errno));
  if (auto s = judgeFolder("/", st); !s) return fail(s.error());
  way.push_back({std::move(root), "/", st});
  int links = 0;
  while (!todo.empty()) {
    const std::string name = std::move(todo.back());
    todo.pop_back();
    const bool last = todo.empty();
    if (name == "..") {
      if (way.size() > 1) way.pop_back();
      continue;
    }
    const Folder& at = way.back();
    const std::string next = joinPath(at.path, name);
    // A missing element is made; one made by someone else meanwhile is judged as any found.
    for (int tries = 0; ::fstatat(at.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0; ++tries) {
      if (errno != ENOENT) return fail(sysError("lstat", next, errno));
      if (!create) return fail(sysError("open", dir, ENOENT));
      if (::mkdirat(at.fd.get(), name.c_str(), 0700) != 0 && (errno != EEXIST || tries == 8))
        return fail(sysError("mkdir", next, errno));
    }
    if (S_ISLNK(st.st_mode)) {
      if (last) return fail(linkedFolder(dir, ELOOP));
      if (judge && st.st_uid != 0) return refused(next, strf("un lien de l'utilisateur %d", int64_t(st.st_uid)));
      if (judge && othersWrite(at.st)) return refused(next, strf("un lien dans %s", kShared));
      if (++links > 40) return fail(sysError("open", dir, ELOOP));
      // Read where it was judged: only root may change a link of root's in a folder that passed.
      char target[PATH_MAX];
      ssize_t n = ::readlinkat(at.fd.get(), name.c_str(), target, sizeof target);
      if (n < 0) return fail(sysError("readlink", next, errno));
      if (static_cast<size_t>(n) == sizeof target) return fail(sysError("readlink", next, ENAMETOOLONG));
      std::string_view to(target, static_cast<size_t>(n));
      if (!to.empty() && to.front() == '/') way.resize(1);  // the walk starts again at the root
      push(to);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return fail(sysError("mkdir", next, ENOTDIR));
    Fd fd(::openat(at.fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return fail(sysError("open", next, errno));
    if (::fstat(fd.get(), &st) != 0) return fail(sysError("stat", next, errno));
    if (!last)
      if (auto s = judgeFolder(next, st); !s) return fail(s.error());
    way.push_back({std::move(fd), next, st});
  }
  // Judged where the walk ended, which a last ".." makes a folder on the way.
  const struct stat& data = way.back().st;
  if (judge && data.st_uid != 0)
    return fail(strf("le dossier de données %s appartient à l'utilisateur %d", dir, int64_t(data.st_uid)));
  if (judge && othersWrite(data)) return fail(strf("le dossier de données %s est %s", dir, kShared));
  return std::move(way.back().fd);
}

// The host name of an absolute URL ("scheme://[user@]host[:port]/..."), or nullopt when the text is
// not a URL with a host.
std::optional<std::string> urlHost(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (size_t i = 0; i < colon; ++i) {
    char c = url[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!(alpha || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')))) return std::nullopt;
  }
  for (char c : url)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' ') return std::nullopt;
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host, port;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else {
    size_t c = authority.rfind(':');
    host = authority.substr(0, c);
    if (c != std::string_view::npos) port = authority.substr(c + 1);
  }
  for (char c : port)
    if (c < '0' || c > '9') return std::nullopt;
  if (host.empty()) return std::nullopt;
  return std::string(host);
}

}  // namespace

std::optional<std::string> processEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> userDatabaseHome() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  int rc;
  while ((rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found)) == ERANGE) buf.resize(buf.size() * 2);
  if (rc != 0 || !found || !pw.pw_dir || !*pw.pw_dir) return std::nullopt;
  return std::string(pw.pw_dir);
}

Result<std::string> homeDir(const Getenv& env, const UserHome& userHome) {
  if (auto home = nonEmpty(env, "HOME")) return *home;
  if (auto home = userHome ? userHome() : std::nullopt) return *home;
  return fail(std::string("$HOME is not defined"));
}

Result<std::string> userConfigDir(const Getenv& env, const UserHome& userHome) {
#ifdef __APPLE__
  auto home = homeDir(env, userHome);
  if (!home) return home;
  return *home + "/Library/Application Support";
#else
  if (auto xdg = nonEmpty(env, "XDG_CONFIG_HOME")) {
    if (xdg->front() != '/') return fail(std::string("path in $XDG_CONFIG_HOME is relative"));
    return *xdg;
  }
  auto home = homeDir(env, userHome);
  if (!home) return home;
  return *home + "/.config";
#endif
}

Result<StartupConfig> Load(const Getenv& env, const UserHome& userHome) {
  StartupConfig c;
  auto mock = env("TORMEL_MOCK");
  c.mock = mock && *mock == "1";
  if (auto home = nonEmpty(env, "TORMEL_HOME")) {
    c.dataDir = *home;
  } else {
    auto base = userConfigDir(env, userHome);
    if (!base) return fail(base.error());
    c.dataDir = joinPath(*base, c.mock ? "Tormel-mock" : "Tormel");
  }
  if (auto st = PrepareDir(c.dataDir); !st) return fail(st.error());
  c.apiURL = nonEmpty(env, "TORMEL_API").value_or(std::string(kServiceURL));
  c.siteURL = SiteFor(c.apiURL, env);
  c.listen = nonEmpty(env, "TORMEL_LISTEN").value_or(std::string(kDefaultListen));
  return c;
}

Status prepareDirAs(const std::string& dir, uid_t euid) {
  auto fd = openDataFolder(dir, true, euid == 0);
  if (!fd) return fail(fd.error());
  return prepareOpenDir(fd->get(), dir, euid);
}

Status PrepareDir(const std::string& dir) { return prepareDirAs(dir, ::geteuid()); }

Status shareFileAs(int fd, const std::string& path, uid_t euid) {
  if (euid != 0) return {};
  if (auto st = chownToStaff(fd, path); !st) return st;
  return chmodFd(fd, path, 0640);
}

Status ShareFile(int fd, const std::string& path) { return shareFileAs(fd, path, ::geteuid()); }

Result<DataDir> OpenDataDir(const std::string& dir) {
  const uid_t euid = ::geteuid();
  // Judged again on the way to the folder that is held from now on.
  auto fd = openDataFolder(dir, false, euid == 0);
  if (!fd) return fail(fd.error());
  for (;;) {
    if (::flock(fd->get(), LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return fail("le dossier de données " + dir + " est déjà utilisé par un autre tormel-core");
    return fail(sysError("flock", dir, errno));
  }
  // Again on the folder now held: it is the one every file call of the core goes through.
  if (auto st = prepareOpenDir(fd->get(), dir, euid); !st) return fail(st.error());
  return DataDir::adopt(std::move(*fd), dir, euid);
}

std::string SiteFor(const std::string& apiURL, const Getenv& env) {
  if (auto site = env("TORMEL_SITE")) {
    std::string s = trimTrailingSlashes(*site);
    if (!s.empty()) return s;
  }
  auto host = urlHost(apiURL);
  if (!host) return std::string(kServiceURL);
  if (*host == "::1" || *host == "127.0.0.1" || *host == "localhost") return std::string(kLocalDevSite);
  return trimTrailingSlashes(apiURL);
}

}  // namespace tormel::config
