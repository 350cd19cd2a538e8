#include "components.h"

#include "backend/client.h"
#include "backend/mock.h"
#include "relay/probe.h"
#include "base/log.h"
#include "relay/transport.h"
#include "tunnel/mock.h"
#include "tunnel/pf_killswitch.h"
#include "tunnel/wireguard.h"

namespace tormel::core {

namespace {

using namespace std::chrono_literals;

// The simulated environment's periods: the defaults with six of them shortened.
engine::Timing simulatedTiming() {
  return engine::Timing{.provisionPoll = 1s,
                        .monitor = 2s,
                        .switchCheck = 3s,
                        .stale = 6s,
                        .backoffBase = 3s,
                        .backoffMax = 10s,
                        .receiptRetry = 2s,
                        .countriesTTL = 60s,
                        .relayTick = 5s};
}

struct SimulatedTunnels {
  std::shared_ptr<tunnel::Mock> tunnel = tunnel::NewMock(214);
  std::shared_ptr<tunnel::MockKillSwitch> killSwitch = std::make_shared<tunnel::MockKillSwitch>();
  std::shared_ptr<tunnel::MockProxyTunnel> proxyTunnel = tunnel::NewMockProxyTunnel();
};

}  // namespace

Status buildComponents(const config::StartupConfig& cfg, const config::Getenv& env, engine::Options& o) {
  o.dir = cfg.dataDir;
  o.siteURL = cfg.siteURL;
  if (cfg.mock) {
    SimulatedTunnels sim;
    o.backend = backend::NewMock();
    o.tunnel = sim.tunnel;
    o.killSwitch = sim.killSwitch;
    o.proxyTunnel = sim.proxyTunnel;
    o.transport = std::make_shared<relay::StubTransport>(true);
    o.prober = std::make_shared<relay::FixedProber>(relay::Network{.kind = "wifi", .name = "Wi-Fi Maison"});
    o.mock = true;
    o.timing = simulatedTiming();
    o.publicIP = engine::PublicIP{.ip = "88.163.12.34", .city = "Paris", .isp = "Orange"};
    return {};
  }

  std::string base = cfg.apiURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  o.backend = backend::NewClient(base);
  o.transport = std::make_shared<relay::StubTransport>(false);
  o.prober = std::make_shared<relay::SystemProber>();
  auto mockTunnel = env("TORMEL_MOCK_TUNNEL");
  if (mockTunnel && *mockTunnel == "1") {
    SimulatedTunnels sim;
    o.tunnel = sim.tunnel;
    o.killSwitch = sim.killSwitch;
    o.proxyTunnel = sim.proxyTunnel;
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
