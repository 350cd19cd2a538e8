#pragma once
// The program's five commands, which the page calls by name: "quit_app", "core_info",
// "service_status", "install_service", "uninstall_service".
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/tasks.h"
#include "config/config.h"
#include "framework/invoke.h"
#include "installer.h"

namespace tormel::desktop {

enum class CommandId { QuitApp, CoreInfo, ServiceStatus, InstallService, UninstallService };

// By length first, then byte for byte with the one command of that length.
std::optional<CommandId> match_command(std::string_view name);

// What the commands read of the process and where their blocking work runs; tests give their own.
struct CommandEnv {
  config::Getenv env = config::processEnv;
  config::UserHome userHome = config::userDatabaseHome;  // when HOME is unset or empty
  std::string supportDir = std::string(SUPPORT_DIR);
  std::string plistPath = std::string(PLIST_PATH);
  std::string helperPath = std::string(HELPER_PATH);
  std::function<std::optional<std::string>()> bundledCore;
  std::function<TaskResult()> install;
  std::function<TaskResult()> uninstall;
  TaskGroup* tasks = nullptr;  // the pool for blocking work
};
const CommandEnv& processCommandEnv();

// Answers a call naming one of the commands, exactly once, and returns true; any other name is left
// to the caller.
bool dispatch_command(fw::Invoke& call, const CommandEnv& env);
bool dispatch_command(fw::Invoke& call);

struct CoreInfo {
  std::string base;
  std::string token;
};
// The core's address and token, or "core_not_running" / "unknown path".
std::expected<CoreInfo, std::string> core_info(const CommandEnv& env);

struct ServiceStatus {
  bool bundled = false;
  bool installed = false;
  std::string appVersion;
};
ServiceStatus service_status(const CommandEnv& env);

// The core executable that the application bundle carries beside this program, if any.
std::optional<std::string> bundled_core_path();
std::optional<std::string> bundled_core_path_for(std::string_view executable);

std::string join_home_folder(std::string folder, std::string name);

}  // namespace tormel::desktop
