/*
 * Runs a tool through a Runner, turning a failure into an error that carries the output, and
 * checks interface names against plain ASCII ranges.
 */
#include "tunnel/runcmd.h"

#include "base/strings.h"

namespace tormel::tunnel {

CmdResult runCmd(Runner& runner, const std::string& name, const std::vector<std::string>& args, const Context& ctx,
                 std::chrono::milliseconds timeout) {
  RunResult r = runner.run(ctx, Command{name, args, std::nullopt, timeout});
  CmdResult res{r.combined(), r.err};
  if (r.err) res.err = Error(strf("%s %s : %w : %s", name, join(args, " "), r.err, trimSpace(res.output)), r.err);
  return res;
}

bool validInterfaceName(std::string_view name) {
  // An empty name must leave here, since the last line reads name[0].
  if (name.empty() || name.size() > 15) return false;
  for (char c : name) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && c != '.' && c != '_' && c != '-') return false;
  }
  return name[0] != '-' && name[0] != '.' && name[0] != '_';
}

}  // namespace tormel::tunnel
