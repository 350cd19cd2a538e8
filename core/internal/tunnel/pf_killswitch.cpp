#include "tunnel/pf_killswitch.h"

#include "base/log.h"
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

Status flushAnchor(Runner& runner, const Context& ctx) {
  if (auto r = runCmd(runner, "pfctl", {"-a", kPfAnchor, "-F", "all"}, ctx); r.err) return fail(r.err);
  return ok();
}

}  // namespace

Result<std::string> pfRules(const Policy& p) {
  for (const auto* name : {&p.interface, &p.bypassInterface})
    if (!name->empty() && !validInterfaceName(*name)) return fail(strf("nom d'interface invalide : %q", *name));
  if (!p.bypassUser.empty() && !decimal(p.bypassUser))
    return fail(strf("utilisateur invalide : %q", p.bypassUser));

  // pf takes "set" options from the main ruleset only, never from an anchor: loopback passes through
  // a rule of its own, or the window would lose the core's local API while armed.
  std::string rules =
      "set skip on lo0\n"
      "pass out quick on lo0 all\n"
      "block drop out all\n"
      "pass out quick proto udp from any port 68 to any port 67\n";
  for (const auto& a : p.allow) {
    if (!a.valid()) return fail("adresse autorisée vide");
    rules += "pass out quick to " + a.str() + "\n";
  }
  if (!p.interface.empty()) rules += "pass out quick on " + p.interface + " all\n";
  if (!p.bypassInterface.empty() && !p.bypassUser.empty())
    rules += "pass out quick on " + p.bypassInterface + " proto { tcp udp } all user " + p.bypassUser + "\n";
  return rules;
}

PfKillSwitch::PfKillSwitch(DataDir dir, Runner& runner) : dir_(std::move(dir)), runner_(&runner) {}

Status PfKillSwitch::pfLoad(const Context& ctx, const std::string& rules) {
  // Fed on standard input: this replaces whatever the anchor held. The error text is pfctl's own, on
  // its standard error.
  RunResult r = runner_->run(ctx, Command{"pfctl", {"-a", kPfAnchor, "-f", "-"}, rules, kCommandTimeout});
  if (r.err) return fail(Error(strf("pfctl : %w : %s", r.err, trimSpace(r.stdErr)), r.err));
  return ok();
}

void PfKillSwitch::keepToken() {
  Status st = dir_.write(kPfTokenFile, token_ + "\n", 0600);
  // Blocking matters more than the reference a crash would then leave behind.
  if (!st) logf("coupe-circuit : jeton pf non enregistré : %v", st.error());
}

void PfKillSwitch::dropToken() { (void)dir_.remove(kPfTokenFile); }

Status PfKillSwitch::arm(const Context& ctx, Policy policy) {
  std::lock_guard lk(mu_);
  // Checked before anything runs, so a refused policy changes nothing.
  auto rules = pfRules(policy);
  if (!rules) return fail(rules.error());
  if (!armed_) {
    auto r = runCmd(*runner_, "pfctl", {"-E"}, ctx);
    if (r.err) return fail(r.err);
    for (auto& line : split(r.output, '\n')) {
      auto l = trimSpace(line);
      if (l.starts_with("Token :")) token_ = std::string(trimSpace(l.substr(7)));
    }
    if (!token_.empty()) keepToken();
  }
  if (auto s = pfLoad(ctx, *rules); !s) {
    // A first arming that failed gives its reference back: a disarmed switch holds none, and
    // Disarm would never release it. Given back even when ctx ended, within its own time limit.
    if (!armed_ && !token_.empty()) {
      (void)runCmd(*runner_, "pfctl", {"-X", token_});
      token_.clear();
      dropToken();
    }
    return s;
  }
  armed_ = true;
  return ok();
}

bool PfKillSwitch::armed() { return armed_; }

Status PfKillSwitch::disarm(const Context& ctx) {
  std::lock_guard lk(mu_);
  if (!armed_) return ok();
  // While the anchor's rules are loaded traffic stays blocked: the switch is still armed.
  if (auto st = flushAnchor(*runner_, ctx); !st) return st;
  Status kept = ok();
  if (!token_.empty()) {
    // The rules are gone by now: a reference that cannot be given back leaves pf enabled, not blocking.
    if (auto r = runCmd(*runner_, "pfctl", {"-X", token_}, ctx); r.err) kept = fail(r.err);
    dropToken();
  }
  armed_ = false;
  token_.clear();
  return kept;
}

std::shared_ptr<KillSwitch> PlatformKillSwitch(const DataDir& dir) { return std::make_shared<PfKillSwitch>(dir); }

Status FlushStaleAnchor(const DataDir& dir, Runner& runner, const Context& ctx) {
  // While the rules are loaded the reference must stay: the token waits for the next start.
  if (auto st = flushAnchor(runner, ctx); !st) return st;
  auto text = dir.read(kPfTokenFile);
  if (!text) return isNotExist(text.error()) ? ok() : fail(text.error());
  std::string token(trimSpace(*text));
  Status st = ok();
  // A token that pf refuses is gone already (the machine restarted): tried once, then forgotten.
  if (decimal(token)) {
    if (auto r = runCmd(runner, "pfctl", {"-X", token}, ctx); r.err) st = fail(r.err);
  }
  (void)dir.remove(kPfTokenFile);
  return st;
}

}  // namespace tormel::tunnel
