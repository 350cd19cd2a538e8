// Drives the tunnel package's real host configuration and kill switch for the end-to-end test, one
// command per line on standard input, one answer per line on standard output ("ok" or "err TEXT"):
//   apply IFACE ADDRESS ENDPOINT MTU DNSPROTECTION BLOCKIPV6 DNS,... ALLOWED,...   ("-" for an empty list)
//   restore
//   arm IFACE ALLOW,... [BYPASSIFACE BYPASSUSER]                                  ("-" for empty)
//   disarm
//   flush                    (the stale-anchor flush of a start)
//   stale                    (the start's restore of the host settings an abrupt stop left)
// Usage: net_e2e_driver DATA (the data folder, where the host's settings and pf's token are kept).
#include <iostream>
#include <string>
#include <vector>

#include "driver.h"
#include "tunnel/darwin_net.h"
#include "tunnel/pf_killswitch.h"

using namespace tormel;
using namespace tormel::tunnel;
using e2e::answer;
using e2e::list;

namespace {

std::string field(const std::string& s) { return s == "-" ? "" : s; }

Result<Policy> policy(const std::vector<std::string>& w) {
  Policy p;
  p.interface = field(w[1]);
  for (auto& a : list(w[2])) {
    auto ip = net::IPAddr::parse(a);
    if (!ip) return fail(ip.error());
    p.allow.push_back(*ip);
  }
  if (w.size() == 5) {
    p.bypassInterface = field(w[3]);
    p.bypassUser = field(w[4]);
  }
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: net_e2e_driver DATA" << std::endl;
    return 2;
  }
  const DataDir dir = e2e::dataFolder(argv[1]);
  const Context bg = Context::background();
  DarwinNet net(dir);
  PfKillSwitch ks(dir);
  Restore restore;
  std::string line;
  std::vector<std::string> w;
  while (e2e::readCommand(line, w)) {
    if (w[0] == "apply" && w.size() == 9) {
      Config cfg;
      cfg.address = w[2];
      cfg.endpoint = w[3];
      cfg.mtu = std::stoi(w[4]);
      cfg.dnsProtection = w[5] == "1";
      cfg.blockIPv6 = w[6] == "1";
      cfg.dns = list(w[7]);
      cfg.allowedIPs = list(w[8]);
      auto r = net.apply(bg, w[1], cfg);
      if (r) restore = *r;
      answer(r ? ok() : Status(fail(r.error())));
    } else if (w[0] == "restore" && w.size() == 1) {
      answer(restore ? restore() : Status(fail("rien à restaurer")));
      restore = nullptr;
    } else if (w[0] == "arm" && (w.size() == 3 || w.size() == 5)) {
      auto p = policy(w);
      answer(p ? ks.arm(bg, *p) : Status(fail(p.error())));
    } else if (w[0] == "disarm" && w.size() == 1) {
      answer(ks.disarm(bg));
    } else if (w[0] == "flush" && w.size() == 1) {
      answer(FlushStaleAnchor(dir));
    } else if (w[0] == "stale" && w.size() == 1) {
      answer(net.restoreStale());
    } else {
      answer(fail("commande inconnue : " + line));
    }
  }
  return 0;
}
