#pragma once
// The simulated environment: in-memory twins of the service, the tunnels and the kill switch, the
// shortened periods, and the named simulations that provoke an outage, a refused gateway or an exit
// switch on demand.
#include <memory>
#include <string>

#include "backend/mock.h"
#include "engine/engine.h"
#include "sysproxy/sysproxy.h"
#include "tunnel/mock.h"

namespace tormel::mockenv {

class Env : public engine::Simulator {
 public:
  std::shared_ptr<backend::Mock> backend;
  std::shared_ptr<tunnel::Mock> tunnel;
  std::shared_ptr<tunnel::MockKillSwitch> killSwitch;
  std::shared_ptr<tunnel::MockProxyTunnel> proxyTun;
  std::shared_ptr<sysproxy::Mock> sysProxy;

  // "offline", "verify_fail" or "relay_switch" (exact); any other kind is refused.
  Status simulate(const std::string& kind) override;
};

// A fresh environment: the simulated service, a system tunnel reporting 214 ms, a proxy tunnel whose
// host connections run on loops (none: a loop of its own), a disarmed kill switch and an idle system
// proxy manager.
std::shared_ptr<Env> New(std::shared_ptr<net::Loops> loops = nullptr);

// The simulated periods: the defaults with six of them shortened.
engine::Timing Timing();

}  // namespace tormel::mockenv
