#include "tunnel/pf_killswitch.h"

#include "base/strings.h"
#include "tunnel/runcmd.h"

namespace tormel::tunnel {

namespace {

bool decimal(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

Status flushAnchor(Runner& runner) {
  if (auto r = runCmd(runner, "pfctl", {"-a", kPfAnchor, "-F", "all"}); r.err) return fail(r.err);
  return ok();
}

}  // namespace

Result<std::string> pfRules(const Policy& p) {
  for (const auto* name : {&p.Interface, &p.BypassInterface})
    if (!name->empty() && !validInterfaceName(*name)) return fail(strf("nom d'interface invalide : %q", *name));
  if (!p.BypassUser.empty() && !decimal(p.BypassUser))
    return fail(strf("utilisateur invalide : %q", p.BypassUser));

  std::string rules =
      "set skip on lo0\n"
      "block drop out all\n"
      "pass out quick proto udp from any port 68 to any port 67\n";
  for (const auto& a : p.Allow) {
    if (!a.valid()) return fail("adresse autorisée vide");
    rules += "pass out quick to " + a.str() + "\n";
  }
  if (!p.Interface.empty()) rules += "pass out quick on " + p.Interface + " all\n";
  if (!p.BypassInterface.empty() && !p.BypassUser.empty())
    rules += "pass out quick on " + p.BypassInterface + " proto { tcp udp } all user " + p.BypassUser + "\n";
  return rules;
}

Status pfKillSwitch::pfLoad(const std::string& rules) {
  // Fed on standard input: this replaces whatever the anchor held.
  RunResult r = runner_->run(Context::background(), Command{"pfctl", {"-a", kPfAnchor, "-f", "-"}, rules, {}});
  if (r.err) return fail(Error(strf("pfctl : %w : %s", r.err, trimSpace(r.output)), r.err));
  return ok();
}

Status pfKillSwitch::Arm(Policy policy) {
  std::lock_guard lk(mu_);
  // Checked before anything runs, so a refused policy changes nothing.
  auto rules = pfRules(policy);
  if (!rules) return fail(rules.error());
  if (!armed_) {
    auto r = runCmd(*runner_, "pfctl", {"-E"});
    if (r.err) return fail(r.err);
    for (auto& line : split(r.output, '\n')) {
      auto l = trimSpace(line);
      if (l.starts_with("Token :")) token_ = std::string(trimSpace(l.substr(7)));
    }
  }
  if (auto s = pfLoad(*rules); !s) {
    // A first arming that failed gives its reference back: a disarmed switch holds none, and
    // Disarm would never release it.
    if (!armed_ && !token_.empty()) {
      (void)runCmd(*runner_, "pfctl", {"-X", token_});
      token_.clear();
    }
    return s;
  }
  armed_ = true;
  return ok();
}

bool pfKillSwitch::Armed() {
  std::lock_guard lk(mu_);
  return armed_;
}

Status pfKillSwitch::Disarm() {
  std::lock_guard lk(mu_);
  if (!armed_) return ok();
  Status kept = flushAnchor(*runner_);
  if (!token_.empty()) {
    auto r = runCmd(*runner_, "pfctl", {"-X", token_});
    if (r.err && kept) kept = fail(r.err);
  }
  armed_ = false;
  token_.clear();
  return kept;
}

std::shared_ptr<KillSwitch> PlatformKillSwitch() { return std::make_shared<pfKillSwitch>(); }

Status FlushStaleAnchor(Runner& runner) { return flushAnchor(runner); }

}  // namespace tormel::tunnel
