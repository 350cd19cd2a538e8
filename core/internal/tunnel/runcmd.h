#pragma once
// How package tunnel runs the macOS network tools: through a Runner (the process's real one unless a
// test hands in another), with errors that name the command and carry its output.
#include <string>
#include <string_view>
#include <vector>

#include "base/runner.h"

namespace tormel::tunnel {

// Runs name with args, no time limit. On failure the error reads "name args : cause : output" (the
// arguments joined by spaces, the output trimmed) and keeps the runner's error as its cause; the
// output is returned in both cases.
RunResult runCmd(Runner& runner, const std::string& name, const std::vector<std::string>& args);

// Whether name can be put into a command line or a rule text as it is: 1 to 15 letters, digits,
// '.', '_' or '-', not starting with '-', '.' or '_'.
bool validInterfaceName(std::string_view name);

}  // namespace tormel::tunnel
