/*
 * Starts a program with posix_spawn and gathers its two outputs in one poll loop, which also feeds
 * its input and watches the time limit, the context and the exit. Errors in the command or the
 * setup return before the loop. A reaper thread notices the exit without collecting the child and
 * wakes the loop through the wake pipe, as the context's callback does. Only the loop sends the
 * kill, and waitpid comes after it, so the pid cannot pass to another process in between.
 */
#include "base/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/fd.h"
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
    // An empty element of PATH means the current folder. An unset PATH splits into one empty
    // element, so "x" is then tried as "./x".
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (executable(candidate)) return candidate;
  }
  return fail("exec: " + goQuote(name) + ": executable file not found in $PATH");
}

namespace {

int msUntil(SteadyClock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - SteadyClock::now()).count();
  // Never negative, since poll takes a negative time as no limit.
  return static_cast<int>(std::max<int64_t>(0, ms));
}

// Whether the child has exited, leaving it waitable (so its pid stays taken until the final waitpid).
bool hasExited(pid_t pid, bool block) {
  // Zeroed first: with WNOHANG, waitid also returns 0 when the child still runs, and then only
  // si_pid tells the two apart.
  siginfo_t si{};
  int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
  int rc;
  while ((rc = ::waitid(P_PID, static_cast<id_t>(pid), &si, flags)) != 0 && errno == EINTR) {
  }
  return rc == 0 && si.si_pid == pid;
}

}  // namespace

RunResult ExecRunner::run(const Context& ctx, const Command& cmd) {
  RunResult res;
  // The child would read the name or an argument only up to a NUL byte and run something else.
  auto holdsNul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  if (holdsNul(cmd.name) || std::ranges::any_of(cmd.args, holdsNul)) {
    res.err = Error(strf("exec: %q: NUL byte in the command", cmd.name));
    return res;
  }
  auto path = lookPath(cmd.name);
  if (!path) {
    res.err = path.error();
    return res;
  }

  auto out = makePipe();
  if (!out) {
    res.err = out.error();
    return res;
  }
  auto errOut = makePipe();
  if (!errOut) {
    res.err = errOut.error();
    return res;
  }
  // A socket pair for standard input, so writing to a child that stopped reading gives EPIPE, not SIGPIPE.
  Fd inParent, inChild;
  if (cmd.input) {
    auto sp = makeSocketPair();
    if (!sp) {
      res.err = sp.error();
      return res;
    }
    inParent = std::move(sp->first);
    inChild = std::move(sp->second);
    ::shutdown(inParent.get(), SHUT_RD);
  }
  // Wakes the wait below when the context ends or the child exits.
  auto woken = WakePipe::create();
  if (!woken) {
    res.err = woken.error();
    return res;
  }
  // Shared, so the reaper and the context's callback each hold the pipe for as long as they may
  // use it.
  std::shared_ptr<WakePipe> wake = *woken;

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (cmd.input)
    posix_spawn_file_actions_adddup2(&fa, inChild.get(), 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out->second.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, errOut->second.get(), 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // A signal mask and ignored signals outlive an exec, so the child gets an empty mask and default
  // handling whatever this process has set.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  // The child sees the name as the caller wrote it; the path that was found only selects the file
  // to run.
  argv.push_back(const_cast<char*>(cmd.name.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid;
  int rc;
  {
    std::unique_lock lk(spawnLock());
    rc = posix_spawn(&pid, path->c_str(), &fa, &attr, argv.data(), environ);
  }
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent's copies of the child's ends must go, or the reads below would never see the end of
  // the output.
  out->second.reset();
  errOut->second.reset();
  inChild.reset();
  // posix_spawn returns the error number itself, so errno is not read here.
  if (rc != 0) {
    res.err = Error("fork/exec " + *path + ": " + std::strerror(rc));
    return res;
  }

  // The reaper waits for the exit and wakes the loop; without a thread to spare, the loop looks itself.
  std::atomic<bool> exitSeen = false;
  std::thread reaper;
  try {
    reaper = std::thread([pid, wake, &exitSeen] {
      hasExited(pid, true);
      exitSeen = true;
      wake->notify();
    });
  } catch (const std::system_error&) {
  }
  auto reg = ctx.onDone([wake] { wake->notify(); });
  std::optional<SteadyClock::time_point> deadline;
  if (cmd.timeout.count() > 0) deadline = SteadyClock::now() + cmd.timeout;

  std::string_view toSend = cmd.input ? std::string_view(*cmd.input) : std::string_view();
  // Empty input is closed at once, so a child that reads gets the end of file instead of waiting.
  if (inParent && (toSend.empty() || !setNonBlocking(inParent.get(), true))) inParent.reset();
  struct Stream {
    Fd fd;
    std::string& into;
  } streams[2] = {{std::move(out->first), res.stdOut}, {std::move(errOut->first), res.stdErr}};
  bool killed = false, exited = false;
  Error killedBy;
  SteadyClock::time_point drainUntil{};
  char buf[16384];
  // Both outputs must reach their end and the exit must be seen; either can come first.
  while (streams[0].fd || streams[1].fd || !exited) {
    pollfd p[4];
    nfds_t n = 0;
    // Closed streams take no slot in p, so these hold each one's index for this pass, -1 for none.
    int at[2] = {-1, -1}, iIn = -1;
    for (int s = 0; s < 2; ++s)
      if (streams[s].fd) p[at[s] = static_cast<int>(n++)] = {streams[s].fd.get(), POLLIN, 0};
    if (inParent) p[iIn = static_cast<int>(n++)] = {inParent.get(), POLLOUT, 0};
    const nfds_t iWake = n++;
    p[iWake] = {wake->fd(), POLLIN, 0};
    int waitMs = -1;
    // msUntil rounds down: with 0.4 ms left it gives 0, and without the extra millisecond poll
    // would spin until the deadline.
    if (deadline && !killed) waitMs = msUntil(*deadline) + 1;
    if (exited) waitMs = msUntil(drainUntil);
    // With no reaper to wake the poll, the exit is looked for at least every 20 ms.
    if (!reaper.joinable() && !exited) waitMs = waitMs < 0 ? 20 : std::min(waitMs, 20);
    int r = ::poll(p, n, waitMs);
    // After an interrupted poll the pass goes on: revents were set to 0 above, so nothing is read,
    // but the deadline and the exit are still checked.
    if (r < 0 && errno != EINTR) break;
    for (int s = 0; s < 2; ++s) {
      if (at[s] < 0 || !(p[at[s]].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      // One read a stream in each pass, so a busy output cannot keep the other from being emptied.
      ssize_t got = ::read(streams[s].fd.get(), buf, sizeof buf);
      if (got > 0)
        streams[s].into.append(buf, static_cast<size_t>(got));
      else if (got == 0 || errno != EINTR)
        streams[s].fd.reset();
    }
    if (iIn >= 0 && (p[iIn].revents & (POLLOUT | POLLHUP | POLLERR))) {
      ssize_t w = sendNoSignal(inParent.get(), toSend.data(), toSend.size());
      if (w > 0) toSend.remove_prefix(static_cast<size_t>(w));
      // A child that closed its input, EPIPE for instance, does not fail the run: the unsent rest
      // is dropped and the socket closed.
      if (w < 0 && errno != EAGAIN && errno != EINTR) toSend = {};
      if (toSend.empty()) inParent.reset();
    }
    if (p[iWake].revents & POLLIN) wake->clear();
    // Once killed is set, the deadline no longer shortens the poll above, which would otherwise
    // wake every millisecond until the child is gone.
    if (!killed && (ctx.done() || (deadline && SteadyClock::now() >= *deadline))) {
      ::kill(pid, SIGKILL);  // still waitable, so still ours
      killed = true;
      killedBy = ctx.done() ? ctx.err() : ErrDeadlineExceeded;
    }
    if (!exited) {
      if (reaper.joinable() ? exitSeen.load() : hasExited(pid, false)) {
        exited = true;
        // A grandchild may keep the output open: read what is there, briefly.
        drainUntil = SteadyClock::now() + std::chrono::milliseconds(100);
      }
    } else if (SteadyClock::now() >= drainUntil) {
      // The drain time is over: what a grandchild writes from now on is not collected.
      break;
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The reaper refers to the local exitSeen, and destroying a thread not yet joined would end the
  // process.
  if (reaper.joinable()) reaper.join();
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
    res.err = Error("exit status " + std::to_string(WEXITSTATUS(status)));
  else if (WIFSIGNALED(status)) {
    const char* name = WTERMSIG(status) == SIGKILL ? "killed" : strsignal(WTERMSIG(status));
    // The text is the same for a kill from elsewhere; only a kill sent above carries the reason,
    // which callers can test for. A child that managed to exit with 0 first counts as a success.
    res.err = killed ? Error(std::string("signal: ") + name, killedBy) : Error(std::string("signal: ") + name);
  }
  return res;
}

Runner& execRunner() {
  static ExecRunner r;
  return r;
}

}  // namespace tormel
