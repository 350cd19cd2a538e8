#include "tunnel/darwin_net.h"

#include <functional>
#include <memory>

#include "base/strings.h"
#include "tunnel/ip.h"
#include "tunnel/runcmd.h"

namespace tormel::tunnel {

namespace {

using UndoList = std::vector<std::function<Status()>>;

// Last added first; errors dropped (a failed Apply reports the step that failed).
void undoAll(const UndoList& undo) {
  for (auto it = undo.rbegin(); it != undo.rend(); ++it) (void)(*it)();
}

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  for (auto& l : split(text, '\n')) out.emplace_back(trimSpace(l));
  return out;
}

}  // namespace

Result<std::string> defaultGateway(Runner& runner, const Context& ctx) {
  auto r = runCmd(runner, "route", {"-n", "get", "default"}, ctx);
  if (r.err) return fail(r.err);
  for (auto& l : lines(r.output))
    if (l.starts_with("gateway:")) return std::string(trimSpace(std::string_view(l).substr(8)));
  return fail("passerelle par défaut introuvable");
}

Result<std::vector<std::string>> networkServices(Runner& runner, const Context& ctx) {
  auto r = runCmd(runner, "networksetup", {"-listallnetworkservices"}, ctx);
  if (r.err) return fail(r.err);
  auto all = lines(r.output);
  std::vector<std::string> out;
  // The first line is the tool's notice; "*" marks a disabled service.
  for (size_t i = 1; i < all.size(); i++)
    if (!all[i].empty() && all[i][0] != '*') out.push_back(all[i]);
  return out;
}

std::optional<std::vector<std::string>> currentDNS(Runner& runner, const std::string& service, const Context& ctx) {
  auto r = runCmd(runner, "networksetup", {"-getdnsservers", service}, ctx);
  // A failed read must not pass for "no servers": restoring "Empty" would erase the user's own.
  if (r.err) return std::nullopt;
  if (r.output.find("aren't any") != std::string::npos) return std::vector<std::string>{"Empty"};
  std::vector<std::string> out;
  for (auto& l : lines(r.output))
    if (!l.empty()) out.push_back(l);
  if (out.empty()) out.push_back("Empty");
  return out;
}

std::vector<std::string> splitDefault(const std::string& network) {
  if (network == "0.0.0.0/0") return {"0.0.0.0/1", "128.0.0.0/1"};
  if (network == "::/0") return {"::/1", "8000::/1"};
  return {network};
}

Result<Restore> DarwinNet::apply(const Context& ctx, const std::string& iface, const Config& cfg) {
  Runner& runner = *runner_;
  if (!validInterfaceName(iface)) return fail(strf("nom d'interface invalide : %q", iface));
  auto prefix = parsePrefix(cfg.address);
  if (!prefix) return fail(prefix.error());
  std::string addr = prefix->addr.str();

  if (auto r = runCmd(runner, "ifconfig", {iface, "inet", addr, addr, "alias"}, ctx); r.err) return fail(r.err);
  if (cfg.mtu > 0) {
    if (auto r = runCmd(runner, "ifconfig", {iface, "mtu", std::to_string(cfg.mtu), "up"}, ctx); r.err)
      return fail(r.err);
  }

  // From here on every change registers its undo step, and a failure runs them all first. Undo steps
  // run even when ctx has ended (each within its own time limit): what was changed is put back.
  auto undo = std::make_shared<UndoList>();
  auto failWith = [&](Error e) -> Result<Restore> {
    undoAll(*undo);
    return fail(std::move(e));
  };
  auto step = [rp = runner_](std::string name, std::vector<std::string> args) {
    return [rp, name = std::move(name), args = std::move(args)]() -> Status {
      if (auto r = runCmd(*rp, name, args); r.err) return fail(r.err);
      return ok();
    };
  };

  auto endpoint = splitHostPort(cfg.endpoint);
  if (!endpoint) return failWith(endpoint.error());
  auto gateway = defaultGateway(runner, ctx);
  if (!gateway) return failWith(gateway.error());

  // The endpoint keeps leaving through the physical gateway, not into the tunnel's own routes.
  if (auto r = runCmd(runner, "route", {"-n", "add", "-host", endpoint->host, *gateway}, ctx); r.err) return failWith(r.err);
  undo->push_back(step("route", {"-n", "delete", "-host", endpoint->host}));

  // These routes point at the interface and vanish with it: no undo step.
  for (const auto& allowed : cfg.allowedIPs) {
    for (const auto& net : splitDefault(allowed)) {
      std::vector<std::string> args{"-n", "add"};
      if (net.find(':') != std::string::npos) args.push_back("-inet6");
      args.insert(args.end(), {"-net", net, "-interface", iface});
      if (auto r = runCmd(runner, "route", args, ctx); r.err) return failWith(r.err);
    }
  }

  auto services = networkServices(runner, ctx);
  if (!services) return failWith(services.error());

  if (cfg.dnsProtection && !cfg.dns.empty()) {
    for (const auto& service : *services) {
      auto before = currentDNS(runner, service, ctx);
      if (!before) continue;  // unreadable: left as the user set it
      std::vector<std::string> args{"-setdnsservers", service};
      args.insert(args.end(), cfg.dns.begin(), cfg.dns.end());
      if (auto r = runCmd(runner, "networksetup", args, ctx); r.err) return failWith(r.err);
      std::vector<std::string> back{"-setdnsservers", service};
      back.insert(back.end(), before->begin(), before->end());
      undo->push_back(step("networksetup", std::move(back)));
    }
  }

  if (cfg.blockIPv6) {
    for (const auto& service : *services) {
      if (auto r = runCmd(runner, "networksetup", {"-setv6off", service}, ctx); r.err) return failWith(r.err);
      undo->push_back(step("networksetup", {"-setv6automatic", service}));
    }
  }

  // Runs every step, last added first, on past failures; the first failure is reported. Once only.
  return Restore([undo]() -> Status {
    UndoList steps;
    steps.swap(*undo);
    Error first;
    for (auto it = steps.rbegin(); it != steps.rend(); ++it)
      if (auto s = (*it)(); !s && !first) first = s.error();
    if (first) return fail(first);
    return ok();
  });
}

}  // namespace tormel::tunnel
