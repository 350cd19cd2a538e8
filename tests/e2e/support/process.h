#pragma once
// Starts the built tormel-core as a child process for black-box tests and ends it whatever happens.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/temp_dir.h"
#include "http_client.h"

namespace tormel::e2e {

using tormel::TempDir;

class CoreProcess {
 public:
  // env is added to a clean environment holding only PATH and HOME. The program runs through the
  // commands of `wrap` when given (each execs the next, so the pid stays the program's).
  CoreProcess(const std::string& binary, std::map<std::string, std::string> env,
              std::vector<std::string> wrap = {});
  ~CoreProcess();  // SIGKILL if still running
  CoreProcess(const CoreProcess&) = delete;
  CoreProcess& operator=(const CoreProcess&) = delete;

  // Waits until standard error holds text; false on time-out or exit.
  bool waitForLog(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Waits until the program answers GET /health on 127.0.0.1:port, from a socket of its own: a core
  // of another test may hold a port chosen at the same time, and answer while this one fails to take
  // it. The core prints its start-up line before it listens, so only this tells that it serves. False
  // on time-out or exit.
  bool waitHealthy(int port, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  std::string log();
  void signal(int sig);
  // The exit status (or 128+signal), or nullopt when still running after timeout.
  std::optional<int> waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int errFd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::string log_;
  std::optional<int> exit_;
};

// A simulated core on a free port in its own data folder, started and serving (/health answered,
// token read).
struct MockCore {
  explicit MockCore(std::map<std::string, std::string> extraEnv = {}, std::vector<std::string> wrap = {});
  TempDir home;
  int port = 0;
  std::string token;
  std::unique_ptr<CoreProcess> proc;
  std::string dataDir() const { return home.path(); }
  // A request with the token and the right Host header.
  HttpReply call(const std::string& method, const std::string& path, const std::string& body = "");
};

// Path of the built core program (from the build).
std::string coreBinary();

}  // namespace tormel::e2e
