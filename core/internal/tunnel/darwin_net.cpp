#include "tunnel/darwin_net.h"

#include <memory>
#include <set>

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "net/ip.h"
#include "tunnel/runcmd.h"

namespace tormel::tunnel {

namespace {

// A service's own DNS servers ({"Empty"}: none).
struct ServiceDNS {
  std::string service;
  std::vector<std::string> servers;
};

void toJson(json::Writer& w, const ServiceDNS& d) {
  w.object([&] {
    w.field("service", d.service);
    w.field("servers", d.servers);
  });
}

Status fromJson(const json::Value& v, ServiceDNS& d) {
  return json::readObject(v, [&](json::Fields& f) { f("service", d.service)("servers", d.servers); });
}

// What the restore puts back, one undo step per change. The backup file holds it as it will be once the
// next change is made, so it never lacks a change that was made.
struct HostBackup {
  std::string createdAt;
  std::string route;              // the endpoint host whose host route was added; empty: none
  std::vector<ServiceDNS> dns;    // in the order of the changes
  std::vector<std::string> ipv6;  // services whose IPv6 was switched off, in the order of the changes
  bool empty() const { return route.empty() && dns.empty() && ipv6.empty(); }
};

void toJson(json::Writer& w, const HostBackup& b) {
  w.object([&] {
    w.field("createdAt", b.createdAt);
    w.field("route", b.route);
    w.field("dns", b.dns);
    w.field("ipv6", b.ipv6);
  });
}

Status fromJson(const json::Value& v, HostBackup& b) {
  return json::readObject(
      v, [&](json::Fields& f) { f("createdAt", b.createdAt)("route", b.route)("dns", b.dns)("ipv6", b.ipv6); });
}

// Keeps what is left to put back; nothing left, the file goes. Should the new text not be written, the
// older, fuller one stays: putting settings back twice is harmless.
void settle(const BackupFile& file, const HostBackup& left) {
  if (left.empty())
    file.remove();
  else
    (void)file.save(left);
}

struct PutBack {
  Error settings;   // the first failure of a DNS or IPv6 step
  Error route;      // the host route's failure
  HostBackup left;  // the DNS and IPv6 steps that failed
  Error first() const { return settings ? settings : route; }
};

// Runs the undo steps, last change first (IPv6, then DNS, then the host route), going on after
// failures. Each step has its own time limit and runs even when the caller's context has ended: what
// was changed is put back. A host route that cannot be deleted is not kept for later: it is usually
// gone already (the machine restarted or changed networks), and it is none of the user's settings.
PutBack putBack(Runner& runner, const HostBackup& b) {
  PutBack res;
  res.left.createdAt = b.createdAt;
  for (auto it = b.ipv6.rbegin(); it != b.ipv6.rend(); ++it) {
    if (auto r = runCmd(runner, "networksetup", {"-setv6automatic", *it}); r.err) {
      if (!res.settings) res.settings = r.err;
      res.left.ipv6.insert(res.left.ipv6.begin(), *it);
    }
  }
  for (auto it = b.dns.rbegin(); it != b.dns.rend(); ++it) {
    std::vector<std::string> args{"-setdnsservers", it->service};
    args.insert(args.end(), it->servers.begin(), it->servers.end());
    if (auto r = runCmd(runner, "networksetup", args); r.err) {
      if (!res.settings) res.settings = r.err;
      res.left.dns.insert(res.left.dns.begin(), *it);
    }
  }
  if (!b.route.empty()) res.route = runCmd(runner, "route", {"-n", "delete", "-host", b.route}).err;
  return res;
}

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  for (auto& l : split(text, '\n')) out.emplace_back(trimSpace(l));
  return out;
}

// The lines of the service listing after the tool's notice; "*" marks a disabled service.
Result<std::vector<std::string>> listServices(Runner& runner, const Context& ctx) {
  auto r = runCmd(runner, "networksetup", {"-listallnetworkservices"}, ctx);
  if (r.err) return fail(r.err);
  auto all = lines(r.output);
  std::vector<std::string> out;
  for (size_t i = 1; i < all.size(); i++)
    if (!all[i].empty()) out.push_back(all[i]);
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
  auto all = listServices(runner, ctx);
  if (!all) return fail(all.error());
  std::vector<std::string> out;
  for (auto& s : *all)
    if (s[0] != '*') out.push_back(std::move(s));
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

DarwinNet::DarwinNet(const DataDir& dir, Runner& runner, NowFunc now)
    : file_(dir, kNetBackupFile, "sauvegarde de la configuration réseau"), runner_(&runner), now_(now) {}

Result<Restore> DarwinNet::apply(const Context& ctx, const std::string& iface, const Config& cfg) {
  Runner& runner = *runner_;
  if (!validInterfaceName(iface)) return fail(strf("nom d'interface invalide : %q", iface));
  auto prefix = net::parsePrefix(cfg.address);
  if (!prefix) return fail(prefix.error());
  std::string addr = prefix->addr.str();
  if (auto st = restoreBackup(ctx); !st) return fail(wrap(st.error(), "restauration des réglages précédents"));

  if (auto r = runCmd(runner, "ifconfig", {iface, "inet", addr, addr, "alias"}, ctx); r.err) return fail(r.err);
  if (cfg.mtu > 0) {
    if (auto r = runCmd(runner, "ifconfig", {iface, "mtu", std::to_string(cfg.mtu), "up"}, ctx); r.err)
      return fail(r.err);
  }

  // From here on every change registers its undo step, and a failure runs them all first.
  auto undo = std::make_shared<HostBackup>();
  undo->createdAt = formatRFC3339Nano(now_());
  auto failWith = [&](Error e) -> Result<Restore> {
    settle(file_, putBack(runner, *undo).left);
    return fail(std::move(e));
  };
  // The backup gets the change's undo step before the change is made; the step counts once it is.
  auto change = [&](HostBackup next, const std::string& name, const std::vector<std::string>& args) -> Status {
    if (auto st = file_.save(next); !st) return st;
    if (auto r = runCmd(runner, name, args, ctx); r.err) return fail(r.err);
    *undo = std::move(next);
    return ok();
  };

  auto endpoint = net::splitHostPort(cfg.endpoint);
  if (!endpoint) return failWith(endpoint.error());
  auto gateway = defaultGateway(runner, ctx);
  if (!gateway) return failWith(gateway.error());

  // The endpoint keeps leaving through the physical gateway, not into the tunnel's own routes.
  HostBackup next = *undo;
  next.route = endpoint->host;
  if (auto st = change(std::move(next), "route", {"-n", "add", "-host", endpoint->host, *gateway}); !st)
    return failWith(st.error());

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
      next = *undo;
      next.dns.push_back({service, std::move(*before)});
      if (auto st = change(std::move(next), "networksetup", args); !st) return failWith(st.error());
    }
  }

  if (cfg.blockIPv6) {
    for (const auto& service : *services) {
      next = *undo;
      next.ipv6.push_back(service);
      if (auto st = change(std::move(next), "networksetup", {"-setv6off", service}); !st) return failWith(st.error());
    }
  }

  // Runs every step, last added first, on past failures; the first failure is reported. Once only.
  return Restore([file = file_, undo, rp = runner_]() -> Status {
    HostBackup steps;
    std::swap(steps, *undo);
    if (steps.empty()) return ok();
    auto done = putBack(*rp, steps);
    settle(file, done.left);
    if (auto e = done.first()) return fail(e);
    return ok();
  });
}

Status DarwinNet::restoreStale(const Context& ctx) {
  if (!file_.exists()) return ok();
  logLine("configuration réseau : restauration des réglages d'origine après une fermeture brutale");
  return restoreBackup(ctx);
}

// The backup of a session whose restore did not run or did not finish.
Status DarwinNet::restoreBackup(const Context& ctx) {
  auto text = file_.read();
  if (!text) return fail(text.error());
  if (!*text) return ok();
  HostBackup b;
  // One that does not decode is stale: deleted, never applied.
  if (!json::decode(**text, b) || (!b.route.empty() && !net::IPAddr::parse(b.route))) {
    file_.remove();
    return ok();
  }
  if (!b.dns.empty() || !b.ipv6.empty()) {
    // A service removed since has nothing to put back.
    auto listed = listServices(*runner_, ctx);
    if (!listed) return fail(listed.error());
    std::set<std::string> known;
    for (const auto& s : *listed) known.insert(s[0] == '*' ? s.substr(1) : s);
    std::erase_if(b.dns, [&](const ServiceDNS& d) { return !known.count(d.service); });
    std::erase_if(b.ipv6, [&](const std::string& s) { return !known.count(s); });
  }
  auto done = putBack(*runner_, b);
  settle(file_, done.left);
  // The host route's failure is no reason to keep trying: see putBack.
  if (done.settings) return fail(done.settings);
  return ok();
}

}  // namespace tormel::tunnel
