#pragma once
// What the core reads from its environment at start-up, and its data folder.
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/datadir.h"
#include "base/error.h"

namespace tormel::config {

// The service's address: default API base URL and default site URL.
inline constexpr std::string_view kServiceURL = "https://tormelvpn.com";
inline constexpr std::string_view kDefaultListen = "127.0.0.1:47321";
inline constexpr std::string_view kLocalDevSite = "http://localhost:3015";
// macOS's group "staff", which may read the token file.
inline constexpr gid_t kStaffGroup = 20;

struct StartupConfig {
  std::string apiURL;
  std::string siteURL;
  std::string listen;
  std::string dataDir;
  bool mock = false;
};

// An environment lookup: the value, or nullopt when unset. Unset and empty count the same.
using Getenv = std::function<std::optional<std::string>(std::string_view)>;
std::optional<std::string> processEnv(std::string_view name);
// The home folder that the user database records for this process's user, or nullopt.
using UserHome = std::function<std::optional<std::string>()>;
std::optional<std::string> userDatabaseHome();

Result<StartupConfig> Load(const Getenv& env = processEnv, const UserHome& userHome = userDatabaseHome);
// Owner and mode are set on the folder itself, opened without following a link.
Status PrepareDir(const std::string& dir);
// On a file still open for writing (path names it in errors): as root, owner 0, group staff, mode 0640.
Status ShareFile(int fd, const std::string& path);
std::string SiteFor(const std::string& apiURL, const Getenv& env = processEnv);

// Opens the data folder itself (never through a link), locks it and sets its owner and mode on the
// open folder. The lock and the descriptor are held while the returned folder (or a copy) lives: two
// cores on one folder would overwrite each other's token and settings, so the second refuses to start.
Result<DataDir> OpenDataDir(const std::string& dir);

// The user's home folder: $HOME, or the user database's when HOME is unset or empty.
Result<std::string> homeDir(const Getenv& env = processEnv, const UserHome& userHome = userDatabaseHome);
// The platform's per-user configuration folder (macOS "~/Library/Application Support"; elsewhere
// $XDG_CONFIG_HOME, else "~/.config").
Result<std::string> userConfigDir(const Getenv& env = processEnv, const UserHome& userHome = userDatabaseHome);

// With an explicit effective user id, for tests.
Status prepareDirAs(const std::string& dir, uid_t euid);
Status shareFileAs(int fd, const std::string& path, uid_t euid);

}  // namespace tormel::config
