#pragma once
// Runs external programs: no shell, search-path lookup, standard output and standard error apart,
// optional standard input and time limit. Tests swap in FakeRunner (base/fake_runner.h).
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tormel {

struct Command {
  std::string name;  // a bare name is looked up in PATH
  std::vector<std::string> args;
  std::optional<std::string> input;   // fed on standard input (else /dev/null)
  std::chrono::milliseconds timeout{0};  // 0: none; past it the process is killed
};

// "name arg1 arg2": how commands read in logs and tests.
std::string commandLine(const Command& c);

struct RunResult {
  std::string stdOut;  // standard output, also on failure
  std::string stdErr;  // standard error, also on failure
  Error err;           // none on exit status 0; else Go-like: "exit status 2", "signal: killed",
                       // `exec: "x": executable file not found in $PATH`
  // Both, standard output first: for readers that take whatever the tool printed.
  std::string combined() const { return stdOut + stdErr; }
};

class Runner {
 public:
  virtual ~Runner() = default;
  // Ending ctx kills the process.
  virtual RunResult run(const Context& ctx, const Command& cmd) = 0;
};

class ExecRunner final : public Runner {
 public:
  RunResult run(const Context& ctx, const Command& cmd) override;
};

// The process-wide real runner.
Runner& execRunner();

// Where PATH finds name (a name with a "/" is taken as it is).
Result<std::string> lookPath(const std::string& name);

}  // namespace tormel
