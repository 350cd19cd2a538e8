// Drives the real system tunnel (NewWireGuard: our device on a TUN interface, DarwinNet through the
// search path) and the pf kill switch for the end-to-end test. One command per line on standard input,
// one answer per line on standard output ("ok ..." or "err TEXT"):
//   up PRIVATEKEY PEERKEY ENDPOINT ADDRESS DNS,... ALLOWED,... MTU DNSPROTECTION BLOCKIPV6  -> ok NAME
//       (keys in hex; "-" for an empty list)
//   down | name -> ok NAME | stats -> ok RX TX HANDSHAKE_UNIX_NS LATENCY_MS
//   arm ALLOW,...   (the policy's interface is the tunnel's current name) | disarm
// Usage: wgtun_e2e_driver DATA (the data folder, where the host's settings and pf's token are kept).
#include <iostream>
#include <string>
#include <vector>

#include "driver.h"
#include "tunnel/pf_killswitch.h"
#include "tunnel/wireguard.h"

using namespace tormel;
using namespace tormel::tunnel;
using e2e::answer;
using e2e::list;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: wgtun_e2e_driver DATA" << std::endl;
    return 2;
  }
  const DataDir dir = e2e::dataFolder(argv[1]);
  auto wg = NewWireGuard(dir);
  auto ks = PlatformKillSwitch(dir);
  std::string line;
  std::vector<std::string> w;
  while (e2e::readCommand(line, w)) {
    if (w[0] == "up" && w.size() == 10) {
      Config cfg;
      Status s = e2e::parseTunnelConfig(w, cfg);
      cfg.dnsProtection = w[8] == "1";
      cfg.blockIPv6 = w[9] == "1";
      if (s) s = wg->up(Context::background(), cfg);
      answer(s, "ok " + wg->name());
    } else if (w[0] == "down" && w.size() == 1) {
      answer(wg->down());
    } else if (w[0] == "name" && w.size() == 1) {
      answer(ok(), "ok " + wg->name());
    } else if (w[0] == "stats" && w.size() == 1) {
      e2e::answerStats(wg->stats());
    } else if (w[0] == "arm" && w.size() == 2) {
      Policy p;
      p.interface = wg->name();
      Status s = ok();
      for (auto& a : list(w[1])) {
        auto ip = net::IPAddr::parse(a);
        if (!ip) {
          s = fail(ip.error());
          break;
        }
        p.allow.push_back(*ip);
      }
      if (s) s = ks->arm(Context::background(), p);
      answer(s);
    } else if (w[0] == "disarm" && w.size() == 1) {
      answer(ks->disarm(Context::background()));
    } else {
      answer(fail("commande inconnue : " + line));
    }
  }
  (void)ks->disarm(Context::background());
  (void)wg->down();
  return 0;
}
