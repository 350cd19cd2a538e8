#include "base/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/files.h"
#include "base/strings.h"

extern char** environ;

namespace tormel {

std::string commandLine(const Command& c) {
  std::string s = c.name;
  for (const auto& a : c.args) {
    s += ' ';
    s += a;
  }
  return s;
}

Result<std::string> lookPath(const std::string& name) {
  auto executable = [](const std::string& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
  };
  if (name.find('/') != std::string::npos) {
    if (executable(name)) return name;
    return fail("exec: " + goQuote(name) + ": " + std::strerror(errno ? errno : ENOENT));
  }
  const char* path = std::getenv("PATH");
  for (const auto& dir : split(path ? path : "", ':')) {
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (executable(candidate)) return candidate;
  }
  return fail("exec: " + goQuote(name) + ": executable file not found in $PATH");
}

namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

}  // namespace

RunResult ExecRunner::run(const Context& ctx, const Command& cmd) {
  RunResult res;
  auto path = lookPath(cmd.name);
  if (!path) {
    res.err = path.error();
    return res;
  }

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    res.err = sysError("pipe", "", errno);
    return res;
  }
  Fd outRead(out[0]), outWrite(out[1]);
  // A socket pair for standard input, so writing to a child that stopped reading gives EPIPE, not SIGPIPE.
  Fd inParent, inChild;
  if (cmd.input) {
    int sp[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) != 0) {
      res.err = sysError("socketpair", "", errno);
      return res;
    }
    inParent = Fd(sp[0]);
    inChild = Fd(sp[1]);
    ::shutdown(inParent.fd, SHUT_RD);
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (cmd.input)
    posix_spawn_file_actions_adddup2(&fa, inChild.fd, 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outWrite.fd, 1);
  posix_spawn_file_actions_adddup2(&fa, outWrite.fd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(cmd.name.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid;
  int rc = posix_spawn(&pid, path->c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  outWrite.reset();
  inChild.reset();
  if (rc != 0) {
    res.err = Error("fork/exec " + *path + ": " + std::strerror(rc));
    return res;
  }

  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  auto reg = ctx.onDone([fd = wake.fd] {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  });
  std::optional<SteadyClock::time_point> deadline;
  if (cmd.timeout.count() > 0) deadline = SteadyClock::now() + cmd.timeout;

  std::string_view toSend = cmd.input ? std::string_view(*cmd.input) : std::string_view();
  if (inParent.fd >= 0) {
    ::fcntl(inParent.fd, F_SETFL, O_NONBLOCK);
    if (toSend.empty()) inParent.reset();
  }
  bool killed = false, exited = false, outOpen = true;
  Error killedBy;
  SteadyClock::time_point drainUntil{};
  char buf[16384];
  while (outOpen || !exited) {
    pollfd p[4];
    int n = 0;
    int iOut = -1, iIn = -1, iPid = -1, iWake = -1;
    if (outOpen) p[iOut = n++] = {outRead.fd, POLLIN, 0};
    if (inParent.fd >= 0) p[iIn = n++] = {inParent.fd, POLLOUT, 0};
    if (!exited && pidfd.fd >= 0) p[iPid = n++] = {pidfd.fd, POLLIN, 0};
    if (!killed && wake.fd >= 0) p[iWake = n++] = {wake.fd, POLLIN, 0};
    int waitMs = -1;
    auto now = SteadyClock::now();
    if (deadline && !killed)
      waitMs = static_cast<int>(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now).count() + 1));
    if (exited) waitMs = static_cast<int>(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(drainUntil - now).count()));
    if (pidfd.fd < 0 && !exited) waitMs = waitMs < 0 ? 20 : std::min(waitMs, 20);
    int r = ::poll(p, static_cast<nfds_t>(n), waitMs);
    if (r < 0 && errno != EINTR) break;
    if (iOut >= 0 && (p[iOut].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t got = ::read(outRead.fd, buf, sizeof buf);
      if (got > 0)
        res.output.append(buf, static_cast<size_t>(got));
      else if (got == 0 || errno != EINTR)
        outOpen = false;
    }
    if (iIn >= 0 && (p[iIn].revents & (POLLOUT | POLLHUP | POLLERR))) {
      ssize_t w = ::send(inParent.fd, toSend.data(), toSend.size(), MSG_NOSIGNAL);
      if (w > 0) toSend.remove_prefix(static_cast<size_t>(w));
      if (w < 0 && errno != EAGAIN && errno != EINTR) toSend = {};
      if (toSend.empty()) inParent.reset();
    }
    if (!killed && (ctx.done() || (deadline && SteadyClock::now() >= *deadline))) {
      ::kill(pid, SIGKILL);
      killed = true;
      killedBy = ctx.done() ? ctx.err() : ErrDeadlineExceeded;
    }
    if (!exited) {
      bool check = pidfd.fd < 0 || (iPid >= 0 && (p[iPid].revents & POLLIN));
      if (check) {
        siginfo_t si{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOWAIT | WNOHANG) == 0 && si.si_pid == pid) {
          exited = true;
          // A grandchild may keep the output open: read what is there, briefly.
          drainUntil = SteadyClock::now() + std::chrono::milliseconds(100);
        }
      }
    } else if (SteadyClock::now() >= drainUntil) {
      break;
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
    res.err = Error("exit status " + std::to_string(WEXITSTATUS(status)));
  else if (WIFSIGNALED(status)) {
    const char* name = WTERMSIG(status) == SIGKILL ? "killed" : strsignal(WTERMSIG(status));
    res.err = killed ? Error(std::string("signal: ") + name, killedBy) : Error(std::string("signal: ") + name);
  }
  return res;
}

Runner& execRunner() {
  static ExecRunner r;
  return r;
}

}  // namespace tormel
