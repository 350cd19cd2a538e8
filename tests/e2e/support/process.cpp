/*
 * Spawns a program with its standard output and error joined in one pipe, which a reader thread
 * drains into log_ under mu_. waitExit reaps the child, stores its status in exit_ and joins the
 * reader, so the log is complete once an exit is reported; the other waits poll through it.
 * MockCore builds on this: it picks a port, starts the core and keeps it once /health answers from
 * that very process.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "base/files.h"
#include "base/tcp_owner_linux.h"

namespace tormel::e2e {

using Clock = std::chrono::steady_clock;

namespace {

// Whether pid holds the socket that listens on 127.0.0.1:port.
bool listensOn(pid_t pid, int port) {
  auto listener = linuxtcp::inProcTables({"127.0.0.1", static_cast<uint16_t>(port)}, {"0.0.0.0", 0});
  if (!listener || listener->inode == 0) return false;
  // Links under /proc/PID/fd name a socket by its inode, as in "socket:[12345]", which ties the
  // table entry to one process.
  const std::string link = "socket:[" + std::to_string(listener->inode) + "]";
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
    if (std::filesystem::read_symlink(fd.path(), ec) == link) return true;
  return false;
}

}  // namespace

CoreProcess::CoreProcess(const std::string& binary, std::map<std::string, std::string> env,
                         std::vector<std::string> wrap) {
  if (!env.contains("PATH")) env["PATH"] = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  if (!env.contains("HOME")) env["HOME"] = std::getenv("HOME") ? std::getenv("HOME") : "/root";
  std::vector<std::string> kv;
  for (const auto& [k, v] : env) kv.push_back(k + "=" + v);
  std::vector<char*> envp;
  // envp points into the strings of kv, so kv must be complete first: growing it would move them.
  // It must also outlive the spawn.
  for (auto& s : kv) envp.push_back(s.data());
  envp.push_back(nullptr);

  int fds[2];
  // Close-on-exec keeps both pipe ends out of spawned programs; the dup2 copies on 1 and 2 lack
  // the flag and survive. A stray write end in another child would keep the reader from seeing the
  // end.
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The signal mask passes through exec, so signals blocked in the test would stay blocked in the
  // child; start it with none.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  wrap.push_back(binary);
  std::vector<char*> argv;
  for (auto& a : wrap) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawnp(&pid_, argv[0], &fa, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  // The parent's write end is closed by now, so read reports the end once the child side has let
  // go of the pipe. Otherwise joining the reader would hang.
  errFd_ = fds[0];
  reader_ = std::thread([this] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(errFd_, buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard lk(mu_);
      log_.append(buf, static_cast<size_t>(n));
    }
  });
}

CoreProcess::~CoreProcess() {
  // Kill before joining: the reader stops only when the pipe's writers are gone. errFd_ is closed
  // last because the reader uses it until then.
  if (pid_ > 0 && !exit_) {
    ::kill(pid_, SIGKILL);
    waitExit(std::chrono::seconds(10));
  }
  if (reader_.joinable()) reader_.join();
  if (errFd_ >= 0) ::close(errFd_);
}

std::string CoreProcess::log() {
  std::lock_guard lk(mu_);
  return log_;
}

bool CoreProcess::waitForLog(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (log().find(text) != std::string::npos) return true;
    // After an exit the reader has been joined, so this second search also covers the last lines
    // written.
    if (waitExit(std::chrono::milliseconds(0))) return log().find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool CoreProcess::waitHealthy(int port, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= std::chrono::milliseconds(0)) return false;
    // The cap of 5 seconds keeps one stuck request from using up the whole wait.
    if (httpRequest(port, {.path = "/health"}, std::min(left, std::chrono::milliseconds(5000))).status == 200 &&
        listensOn(pid_, port))
      return true;
    if (waitExit(std::chrono::milliseconds(0))) return false;
    // Refused until the core listens: nothing announces it, so ask again shortly.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void CoreProcess::signal(int sig) {
  // Once the child is reaped its pid may belong to another process, so no signal goes out after
  // exit_ is set.
  if (pid_ > 0 && !exit_) ::kill(pid_, sig);
}

std::optional<int> CoreProcess::waitExit(std::chrono::milliseconds timeout) {
  // waitpid yields a child's status only once, so later calls answer from the stored value.
  if (exit_) return exit_;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // An exit code is kept as it is; death by SIGKILL, signal 9, gives 137.
      exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      if (reader_.joinable()) reader_.join();
      return exit_;
    }
    // Checked after waitpid, so a timeout of zero still polls once.
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string coreBinary() { return TORMEL_CORE_BIN; }

MockCore::MockCore(std::map<std::string, std::string> extraEnv, std::vector<std::string> wrap) {
  // Another test may take the chosen port between the choice and the core's listen: try another one.
  for (int attempt = 0; attempt < 3; ++attempt) {
    port = freePort();
    std::map<std::string, std::string> env{{"TORMEL_MOCK", "1"},
                                           {"TORMEL_HOME", home.path()},
                                           {"TORMEL_LISTEN", "127.0.0.1:" + std::to_string(port)}};
    // Applied last, so a caller can replace the defaults above.
    for (auto& [k, v] : extraEnv) env[k] = v;
    proc.reset();  // the last attempt must have let go of the data folder
    proc = std::make_unique<CoreProcess>(coreBinary(), env, wrap);
    if (proc->waitHealthy(port)) {
      // Written before the start-up line, itself printed before the core listens.
      token = readFile(joinPath(home.path(), "api-token")).value_or("");
      return;
    }
    // Only a port conflict is worth another attempt. After other failures proc stays, with its
    // log, and token stays empty.
    if (proc->log().find("address already in use") == std::string::npos) return;
  }
}

HttpReply MockCore::call(const std::string& method, const std::string& path, const std::string& body) {
  HttpCall c{.method = method, .path = path, .body = body};
  c.headers.emplace_back("Authorization", "Bearer " + token);
  if (!body.empty()) c.headers.emplace_back("Content-Type", "application/json");
  return httpRequest(port, c);
}

}  // namespace tormel::e2e
