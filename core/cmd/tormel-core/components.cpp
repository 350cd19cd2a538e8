#include "components.h"

#include "backend/client.h"
#include "base/log.h"
#include "mockenv/mockenv.h"
#include "netstacktun/tunnel.h"
#include "relay/probe.h"
#include "relay/transport.h"
#include "sysproxy/sysproxy.h"
#include "tunnel/darwin_net.h"
#include "tunnel/pf_killswitch.h"
#include "tunnel/wireguard.h"

namespace tormel::core {

Status buildComponents(const config::StartupConfig& cfg, const DataDir& data, const config::Getenv& env,
                       engine::Options& o) {
  o.dir = cfg.dataDir;
  o.dataDir = data;
  o.siteURL = cfg.siteURL;
  // The local proxy's clients and the simulated proxy tunnel's host connections share the loops, so
  // that a relay between them stays on one thread; the set holds them for as long as the engine runs.
  o.loops = std::make_shared<net::Loops>();
  if (cfg.mock) {
    auto sim = mockenv::New(o.loops);
    o.backend = sim->backend;
    o.tunnel = sim->tunnel;
    o.killSwitch = sim->killSwitch;
    o.proxyTunnel = sim->proxyTun;
    o.sysProxy = sim->sysProxy;
    o.sim = sim;
    o.transport = std::make_shared<relay::StubTransport>(true);
    o.prober = std::make_shared<relay::FixedProber>(relay::Network{.kind = "wifi", .name = "Wi-Fi Maison"});
    o.mock = true;
    o.timing = mockenv::Timing();
    o.publicIP = engine::PublicIP{.ip = "88.163.12.34", .city = "Paris", .isp = "Orange"};
    return {};
  }

  std::string base = cfg.apiURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  o.backend = backend::NewClient(base);
  o.sysProxy = sysproxy::New(data);
  o.transport = std::make_shared<relay::StubTransport>(false);
  o.prober = std::make_shared<relay::SystemProber>();
  auto mockTunnel = env("TORMEL_MOCK_TUNNEL");
  if (mockTunnel && *mockTunnel == "1") {
    auto sim = mockenv::New(o.loops);
    o.tunnel = sim->tunnel;
    o.killSwitch = sim->killSwitch;
    o.proxyTunnel = sim->proxyTun;
    return {};
  }
  // A core that stopped abruptly while connected left the user's network settings changed and its
  // rules loaded; this one starts disconnected and disarmed.
  if (auto st = tunnel::DarwinNet(data).restoreStale(); !st)
    logf("configuration réseau : restauration impossible : %v", st.error());
  if (auto st = tunnel::FlushStaleAnchor(data); !st)
    logf("coupe-circuit : nettoyage impossible : %v", st.error());
  o.tunnel = tunnel::NewWireGuard(data);
  o.killSwitch = tunnel::PlatformKillSwitch(data);
  o.proxyTunnel = netstacktun::New();
  return {};
}

}  // namespace tormel::core
