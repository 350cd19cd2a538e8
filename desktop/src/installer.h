#pragma once
// Installs, updates and removes the core as a launchd daemon through one administrator prompt: the
// job file is staged in a private folder, then one shell script runs as root through AppleScript.
#include <sys/types.h>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/runner.h"
#include "config/config.h"

namespace tormel::desktop {

inline constexpr std::string_view SERVICE_LABEL = "com.tormelvpn.core";
inline constexpr std::string_view HELPER_PATH = "/Library/PrivilegedHelperTools/com.tormelvpn.core";
inline constexpr std::string_view PLIST_PATH = "/Library/LaunchDaemons/com.tormelvpn.core.plist";
inline constexpr std::string_view LOG_PATH = "/var/log/com.tormelvpn.core.log";
inline constexpr std::string_view SUPPORT_DIR = "/Library/Application Support/Tormel";
inline constexpr std::string_view HELPER_DIR = "/Library/PrivilegedHelperTools";
inline constexpr std::string_view JOB_SEARCH_PATH = "/usr/sbin:/usr/bin:/sbin:/bin";

// Success, or the error string the page receives ("service_unavailable", "service_failed",
// "service_cancelled").
using TaskResult = std::expected<void, std::string>;

// "&" -> "&amp;", "<" -> "&lt;", ">" -> "&gt;"; quotes stay.
std::string xml_escape(std::string_view text);
// POSIX single quotes: 'it'\''s'.
std::string shell_quote(std::string_view text);
// For an AppleScript string literal: "\" -> "\\", then '"' -> '\"'.
std::string applescript_escape(std::string_view text);

// The launchd job with the core's service address.
std::string job_text(std::string_view serviceUrl);
// The twelve steps of an install, joined with " && ".
std::string install_script(std::string_view carriedCore, std::string_view stagedJob);
std::string uninstall_script();

// What the installer reads of the process; tests give their own.
struct InstallerEnv {
  Runner* runner = nullptr;
  std::function<std::optional<std::string>()> carriedCore;  // bundled_core_path
  config::Getenv env = config::processEnv;
  std::string tempDir;  // TMPDIR, else the system's temporary folder
  pid_t pid = 0;
};
InstallerEnv processInstallerEnv();

TaskResult install_service_task(const InstallerEnv& e);
TaskResult uninstall_service_task(const InstallerEnv& e);
TaskResult install_service_task();
TaskResult uninstall_service_task();

// Runs the script once as root behind the administrator prompt.
TaskResult run_admin_script(Runner& runner, std::string_view script);

}  // namespace tormel::desktop
