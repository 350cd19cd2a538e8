/*
 * Answers the page's calls to the program's own commands. dispatch_command turns a name into a
 * CommandId and answers through the call's reply: core information and service status at once as
 * JSON, installing and uninstalling from a pool task when it ends. Environment, paths and service
 * tasks come from a CommandEnv, so a caller can pass another than the process's own.
 */
#include "commands.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "app_config.h"
#include "base/files.h"
#include "base/strings.h"

namespace tormel::desktop {

namespace {

// In the order of CommandId, since match_command casts the index to it.
constexpr std::string_view kNames[] = {"quit_app", "core_info", "service_status", "install_service",
                                       "uninstall_service"};

// An environment value that is set, valid text and not empty.
std::optional<std::string> envText(const CommandEnv& e, std::string_view name) {
  auto v = e.env(name);
  if (!v || v->empty() || !validUtf8(*v)) return std::nullopt;
  return v;
}

// Any failure of stat counts as absent, a folder that may not be searched included.
bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// Runs the blocking body on the pool and answers when it ends; a body that does not complete (it
// threw, or its task never ran) answers "service_failed".
void runBlocking(const CommandEnv& e, const fw::Reply& reply, std::function<TaskResult()> body, std::string name) {
  // The deleter runs when the last copy of this pointer goes, even though it holds null: on the
  // early return, when the task is dropped, or after it ran. In that last case an answer was
  // already given, so this counts on the reply keeping its first one.
  auto failed = std::shared_ptr<void>(nullptr, [reply](void*) { reply.reject("service_failed"); });
  if (!e.tasks || !body) return;
  auto task = [reply, body = std::move(body), failed] {
    // Starts as the error, so a body that throws leaves it in place.
    TaskResult r = std::unexpected("service_failed");
    try {
      r = body();
    } catch (...) {
    }
    if (r)
      reply.resolve("null");
    else
      reply.reject(r.error());
  };
  try {
    e.tasks->spawn(std::move(name), std::move(task));
  } catch (...) {
    // No thread for it: the task goes, and its guard answers.
  }
}

}  // namespace

std::optional<CommandId> match_command(std::string_view name) {
  size_t i;
  // The five names differ in length, so the length picks the one candidate and a single comparison
  // settles it: "core_info" has 9 characters, giving index 1. A new name of a length already used
  // would need more than a case here.
  switch (name.size()) {
    case 8: i = 0; break;
    case 9: i = 1; break;
    case 14: i = 2; break;
    case 15: i = 3; break;
    case 17: i = 4; break;
    default: return std::nullopt;
  }
  if (name != kNames[i]) return std::nullopt;
  return static_cast<CommandId>(i);
}

const CommandEnv& processCommandEnv() {
  static const CommandEnv e{
      .bundledCore = [] { return bundled_core_path(); },
      .install = [] { return install_service_task(); },
      .uninstall = [] { return uninstall_service_task(); },
      // Never destroyed: ending the program must not wait for an open administrator prompt.
      .tasks = new TaskGroup,
  };
  return e;
}

std::string join_home_folder(std::string folder, std::string name) { return joinPath(folder, name); }

// TORMEL_HOME goes first, then the support folder if it holds a token, then the user's
// configuration folder. The token is read from disk at each call, so a changed one is picked up.
std::expected<CoreInfo, std::string> core_info(const CommandEnv& e) {
  std::string home;
  if (auto h = envText(e, "TORMEL_HOME")) {
    home = *h;
  } else if (exists(joinPath(e.supportDir, "api-token"))) {
    home = e.supportDir;  // an installed core wins, even simulated
  } else {
    // The folder the core uses by default.
    auto base = config::userConfigDir(e.env, e.userHome);
    if (!base) return std::unexpected("unknown path");
    // Only the exact value "1" selects the mock folder.
    auto mock = e.env("TORMEL_MOCK");
    home = join_home_folder(*base, mock && *mock == "1" ? "Tormel-mock" : "Tormel");
  }
  auto text = readFile(joinPath(home, "api-token"));
  // A missing, invalid or blank token file gets the same answer: the page sees a core that is not
  // running.
  if (!text || !validUtf8(*text)) return std::unexpected("core_not_running");
  std::string token(trimSpace(*text));
  if (token.empty()) return std::unexpected("core_not_running");
  std::string listen = envText(e, "TORMEL_LISTEN").value_or(std::string(config::kDefaultListen));
  return CoreInfo{"http://" + listen, token};
}

ServiceStatus service_status(const CommandEnv& e) {
  // A missing helper or plist alone makes installed false; an empty bundledCore is tested before
  // it is called.
  return ServiceStatus{
      .bundled = e.bundledCore && e.bundledCore().has_value(),
      .installed = exists(e.plistPath) && exists(e.helperPath),
      .appVersion = std::string(APP_VERSION),
  };
}

std::optional<std::string> bundled_core_path_for(std::string_view executable) {
  // The cleaned text serves only for the search; the path below keeps the original bytes. An
  // executable "/Applications/X.app/Contents/MacOS/x" gives "tormel-core" in that same folder, if
  // it exists.
  if (toValidUtf8(executable).find(".app/Contents/MacOS/") == std::string::npos) return std::nullopt;
  auto core = std::filesystem::path(executable).parent_path() / "tormel-core";
  if (!exists(core.string())) return std::nullopt;
  return core.string();
}

std::optional<std::string> bundled_core_path() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return bundled_core_path_for(exe.string());
}

bool dispatch_command(fw::Invoke& call, const CommandEnv& e) {
  auto cmd = match_command(call.cmd);
  if (!cmd) return false;
  switch (*cmd) {
    case CommandId::QuitApp:
      // Answered first, because std::exit does not return.
      call.reply.resolve("null");
      if (call.app)
        call.app->exit(0);
      else
        std::exit(0);
      break;
    case CommandId::CoreInfo:
      if (auto info = core_info(e)) {
        json::Writer w;
        w.object([&] {
          w.field("base", info->base);
          w.field("token", info->token);
        });
        call.reply.resolve(w.take());
      } else {
        call.reply.reject(info.error());
      }
      break;
    case CommandId::ServiceStatus: {
      auto s = service_status(e);
      json::Writer w;
      w.object([&] {
        w.field("bundled", s.bundled);
        w.field("installed", s.installed);
        w.field("appVersion", s.appVersion);
      });
      call.reply.resolve(w.take());
      break;
    }
    case CommandId::InstallService:
      // Returns without waiting; the reply is copied into the task and answered from there.
      runBlocking(e, call.reply, e.install, "install-service");
      break;
    case CommandId::UninstallService:
      runBlocking(e, call.reply, e.uninstall, "uninstall-svc");
      break;
  }
  // True says that the name was known, not that the command succeeded: errors travel through the
  // reply.
  return true;
}

bool dispatch_command(fw::Invoke& call) { return dispatch_command(call, processCommandEnv()); }

}  // namespace tormel::desktop
