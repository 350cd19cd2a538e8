#pragma once
// The macOS proxy settings of every network service, read and written with networksetup. Commands
// run directly first (the core runs as root); when a direct run fails, the whole batch is repeated
// in one administrator prompt through osascript.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/runner.h"
#include "sysproxy/sysproxy.h"

namespace tormel::sysproxy {

inline constexpr const char* kNetworksetup = "/usr/sbin/networksetup";
inline constexpr const char* kOsascript = "/usr/bin/osascript";
inline constexpr std::chrono::seconds kCommandLimit{20};
// The prompt's limit includes the time the user takes to answer.
inline constexpr std::chrono::seconds kPromptLimit{120};

using Args = std::vector<std::string>;

class Runner {
 public:
  virtual ~Runner() = default;
  // networksetup with these arguments; the output (standard output and error) also on failure.
  virtual RunResult run(const Args& args) = 0;
  // All the networksetup commands, in order, in one administrator prompt.
  virtual Status runAdmin(const std::vector<Args>& commands) = 0;
};

// Runs the tools through a process runner: the real one unless a test hands in another, which must
// outlive this runner.
class ExecRunner final : public Runner {
 public:
  explicit ExecRunner(tormel::Runner& runner = execRunner()) : runner_(&runner) {}
  RunResult run(const Args& args) override;
  Status runAdmin(const std::vector<Args>& commands) override;

 private:
  tormel::Runner* runner_;
};

class Darwin final : public Platform {
 public:
  explicit Darwin(std::shared_ptr<Runner> run) : run_(std::move(run)) {}
  std::string name() override { return "darwin"; }
  Status restore(const json::Value& snapshot) override;
  Status set(const std::string& host, int64_t port, const json::Value& snapshot) override;
  Result<json::Value> snapshot() override;

 private:
  Status exec(const std::vector<Args>& commands);
  std::shared_ptr<Runner> run_;
};

// Darwin over the real ExecRunner.
std::shared_ptr<Darwin> NewDarwin();

// The AppleScript statement that runs the commands in one administrator prompt: each argument
// quoted for the shell, the text escaped for an AppleScript string.
std::string adminScript(const std::vector<Args>& commands);

}  // namespace tormel::sysproxy
