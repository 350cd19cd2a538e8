#include "components.h"

#include "backend/client.h"
#include "base/log.h"
#include "mockenv/mockenv.h"
#include "relay/probe.h"
#include "relay/transport.h"
#include "sysproxy/sysproxy.h"
#include "tunnel/pf_killswitch.h"
#include "tunnel/wireguard.h"

namespace tormel::core {

Status buildComponents(const config::StartupConfig& cfg, const config::Getenv& env, engine::Options& o) {
  o.dir = cfg.dataDir;
  o.siteURL = cfg.siteURL;
  if (cfg.mock) {
    auto sim = mockenv::New();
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
  o.sysProxy = sysproxy::New(cfg.dataDir);
  o.transport = std::make_shared<relay::StubTransport>(false);
  o.prober = std::make_shared<relay::SystemProber>();
  auto mockTunnel = env("TORMEL_MOCK_TUNNEL");
  if (mockTunnel && *mockTunnel == "1") {
    auto sim = mockenv::New();
    o.tunnel = sim->tunnel;
    o.killSwitch = sim->killSwitch;
    o.proxyTunnel = sim->proxyTun;
    return {};
  }
  o.tunnel = tunnel::NewWireGuard();
  // A core that stopped abruptly while armed left its rules loaded; this one starts disarmed.
  if (auto st = tunnel::FlushStaleAnchor(); !st) logf("coupe-circuit : nettoyage impossible : %v", st.error());
  o.killSwitch = tunnel::PlatformKillSwitch();
  // The userspace tunnel of proxy mode is not built yet: without it the engine refuses that mode.
  return {};
}

}  // namespace tormel::core
