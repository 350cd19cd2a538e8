/*
 * Builds the launchd job file and the shell scripts that install or remove the core, and runs them
 * as root through osascript. An install finds the carried core, writes the job into a staging
 * folder named after the process id, then hands one script to run_admin_script, which turns the
 * outcome into the error strings the page knows. Text crosses up to three layers of quoting, each
 * with its own escape: XML in the job, shell quotes around paths, then AppleScript around the
 * whole script. That order must hold, since each layer is undone from the outside in.
 */
#include "installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/files.h"
#include "base/strings.h"
#include "commands.h"

namespace tormel::desktop {

namespace {

// Copies the text between matches and does not scan inserted text again. For "it's" with a quote
// to replace, it finds index 2, appends "it" and the replacement, then goes on at index 3 and
// appends "s". from must not be empty, or the position would not advance and the loop would not
// end.
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  for (size_t at = 0;;) {
    size_t next = text.find(from, at);
    out.append(text.substr(at, next - at));
    if (next == std::string_view::npos) return out;
    out += to;
    at = next + from.size();
  }
}

std::string q(std::string_view path) { return shell_quote(toValidUtf8(path)); }

// Created with 0666 and the process's file-creation mask applied, as any file the user makes.
bool writeJob(const std::string& path, std::string_view text) {
  // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool written = writeAll(fd, text, path).has_value();
  // close stands first so the descriptor is released even after a failed write; its own result
  // counts too, as a write error may only show up there.
  return ::close(fd) == 0 && written;
}

}  // namespace

std::string xml_escape(std::string_view text) {
  // The ampersand must go first: replaced last, it would turn the "&lt;" made from "<" into
  // "&amp;lt;".
  return replaceAll(replaceAll(replaceAll(text, "&", "&amp;"), "<", "&lt;"), ">", "&gt;");
}

std::string shell_quote(std::string_view text) { return "'" + replaceAll(text, "'", "'\\''") + "'"; }

std::string applescript_escape(std::string_view text) {
  // Backslashes go first, or those added before double quotes would be doubled and the quote would
  // end the literal early.
  return replaceAll(replaceAll(text, "\\", "\\\\"), "\"", "\\\"");
}

std::string job_text(std::string_view serviceUrl) {
  auto env = [](std::string_view key, std::string_view value) {
    return "    <key>" + xml_escape(key) + "</key>\n    <string>" + xml_escape(value) + "</string>\n";
  };
  std::string label(SERVICE_LABEL), log(LOG_PATH);
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "<dict>\n"
         "<key>Label</key>\n  <string>" + label + "</string>\n"
         "<key>ProgramArguments</key>\n  <array>\n    <string>" + xml_escape(HELPER_PATH) + "</string>\n  </array>\n"
         "<key>RunAtLoad</key>\n  <true/>\n"
         "<key>KeepAlive</key>\n  <true/>\n"
         "<key>ExitTimeOut</key>\n  <integer>20</integer>\n"
         "<key>ThrottleInterval</key>\n  <integer>5</integer>\n"
         "<key>EnvironmentVariables</key>\n  <dict>\n" +
         env("TORMEL_API", serviceUrl) + env("TORMEL_HOME", SUPPORT_DIR) + env("PATH", JOB_SEARCH_PATH) +
         "  </dict>\n"
         "<key>StandardOutPath</key>\n  <string>" + log + "</string>\n"
         "<key>StandardErrorPath</key>\n  <string>" + log + "</string>\n"
         "</dict>\n"
         "</plist>\n";
}

std::string install_script(std::string_view carriedCore, std::string_view stagedJob) {
  std::string label(SERVICE_LABEL);
  std::string fresh = std::string(HELPER_PATH) + ".new";
  // The order matters: the old job is stopped first, and the new binary is prepared under a ".new"
  // name in the same folder, so the final mv is a rename and HELPER_PATH does not hold a
  // half-copied file. The job is loaded last, once its file has its owner and mode. Steps ending
  // in "|| true" may fail, for example when no job is loaded. Their parentheses are needed because
  // && and || rank equally in the shell: without them, a failed mkdir would be swallowed by the
  // next "|| true".
  const std::string steps[] = {
      "/bin/mkdir -p " + q(HELPER_DIR) + " " + q(SUPPORT_DIR),
      "(/bin/launchctl bootout system/" + label + " >/dev/null 2>&1 || true)",
      "/bin/cp " + q(carriedCore) + " " + q(fresh),
      "(/usr/bin/xattr -c " + q(fresh) + " >/dev/null 2>&1 || true)",
      "(/usr/bin/codesign --force -s - " + q(fresh) + " >/dev/null 2>&1 || true)",
      "/usr/sbin/chown root:wheel " + q(fresh),
      "/bin/chmod 755 " + q(fresh),
      "/bin/mv -f " + q(fresh) + " " + q(HELPER_PATH),
      "/bin/cp " + q(stagedJob) + " " + q(PLIST_PATH),
      "/usr/sbin/chown root:wheel " + q(PLIST_PATH),
      "/bin/chmod 644 " + q(PLIST_PATH),
      "/bin/launchctl bootstrap system " + q(PLIST_PATH),
  };
  std::string script;
  for (const auto& s : steps) script += (script.empty() ? "" : " && ") + s;
  return script;
}

std::string uninstall_script() {
  // rm -f accepts files that are already gone, so this also works when nothing is installed. The
  // log and SUPPORT_DIR are left in place.
  return "(/bin/launchctl bootout system/" + std::string(SERVICE_LABEL) + " >/dev/null 2>&1 || true) && /bin/rm -f " +
         q(PLIST_PATH) + " " + q(HELPER_PATH);
}

InstallerEnv processInstallerEnv() {
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);  // TMPDIR, else /tmp
  return InstallerEnv{
      .runner = &execRunner(),
      .carriedCore = [] { return bundled_core_path(); },
      .env = config::processEnv,
      .tempDir = ec ? std::string("/tmp") : tmp.string(),
      .pid = ::getpid(),
  };
}

TaskResult install_service_task(const InstallerEnv& e) {
  auto core = e.carriedCore ? e.carriedCore() : std::nullopt;
  if (!core) return std::unexpected("service_unavailable");
  auto api = e.env("TORMEL_API");
  // An unset, empty or non-UTF-8 TORMEL_API falls back to the built-in address.
  std::string serviceUrl = api && !api->empty() && validUtf8(*api) ? *api : std::string(config::kServiceURL);

  std::string staging = joinPath(e.tempDir, "tormel-install-" + std::to_string(e.pid));
  std::error_code ec;
  std::filesystem::remove_all(staging, ec);
  // The staging folder goes when the install ends, whichever way.
  struct DropStaging {
    // Holds a reference, so staging must be declared before drop and outlive it. The return value
    // is computed before the destructor runs, so the script has finished with the job file when
    // the folder goes.
    const std::string& dir;
    ~DropStaging() {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  } drop{staging};
  std::filesystem::create_directories(staging, ec);
  if (ec) return std::unexpected("service_failed");
  int rc;
  // Sets the mode explicitly because create_directories leaves it to the process's mask.
  do rc = ::chmod(staging.c_str(), 0700);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected("service_failed");
  std::string job = joinPath(staging, std::string(SERVICE_LABEL) + ".plist");
  if (!writeJob(job, job_text(serviceUrl))) return std::unexpected("service_failed");
  return run_admin_script(*e.runner, install_script(*core, job));
}

TaskResult uninstall_service_task(const InstallerEnv& e) { return run_admin_script(*e.runner, uninstall_script()); }

TaskResult install_service_task() { return install_service_task(processInstallerEnv()); }
TaskResult uninstall_service_task() { return uninstall_service_task(processInstallerEnv()); }

TaskResult run_admin_script(Runner& runner, std::string_view script) {
  Command cmd{.name = "/usr/bin/osascript",
              .args = {"-e", "do shell script \"" + applescript_escape(script) + "\" with administrator privileges"}};
  RunResult r = runner.run(Context::background(), cmd);
  if (!r.err) return {};
  // osascript says why on standard error; standard output is the script's own and is ignored.
  std::string text = toValidUtf8(r.stdErr);
  // -128 is AppleScript's code for a cancelled prompt and does not depend on the message's
  // language. The word search below, in lower case, covers messages without the code.
  if (text.find("-128") != std::string::npos) return std::unexpected("service_cancelled");
  if (lowerAscii(text).find("cancel") != std::string::npos) return std::unexpected("service_cancelled");
  return std::unexpected("service_failed");
}

}  // namespace tormel::desktop
