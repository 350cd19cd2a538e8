#pragma once
// How package tunnel runs the macOS network tools: through a Runner (the process's real one unless a
// test hands in another), with errors that name the command and carry its output.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/runner.h"

namespace tormel::tunnel {

// How long one network tool may run: none of them has a limit of its own, and a hung one must delay an
// operation, never wedge it.
inline constexpr std::chrono::milliseconds kCommandTimeout{20'000};

struct CmdResult {
  std::string output;  // standard output and standard error together, also on failure
  Error err;
};

// Runs name with args until it ends, ctx ends or the time limit passes (then it is killed). On failure
// the error reads "name args : cause : output" (the arguments joined by spaces, the output trimmed) and
// keeps the runner's error as its cause; the output is returned in both cases.
CmdResult runCmd(Runner& runner, const std::string& name, const std::vector<std::string>& args,
                 const Context& ctx = Context::background(), std::chrono::milliseconds timeout = kCommandTimeout);

// Whether name can be put into a command line or a rule text as it is: 1 to 15 letters, digits,
// '.', '_' or '-', not starting with '-', '.' or '_'.
bool validInterfaceName(std::string_view name);

}  // namespace tormel::tunnel
