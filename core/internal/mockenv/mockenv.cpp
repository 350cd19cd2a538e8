/*
 * Builds the simulated environment and acts on it: New creates the twins that Env shares out, and
 * simulate provokes events on those same objects, so whoever holds one sees the effect.
 */
#include "mockenv/mockenv.h"

#include "base/strings.h"

namespace tormel::mockenv {

using namespace std::chrono_literals;

std::shared_ptr<Env> New(std::shared_ptr<net::Loops> loops) {
  auto e = std::make_shared<Env>();
  e->backend = backend::NewMock();
  e->tunnel = tunnel::NewMock(214);
  e->proxyTun = tunnel::NewMockProxyTunnel(std::move(loops));
  e->killSwitch = std::make_shared<tunnel::MockKillSwitch>();
  e->sysProxy = std::make_shared<sysproxy::Mock>();
  return e;
}

Status Env::simulate(const std::string& kind) {
  if (kind == "offline") {
    tunnel->drop();
    proxyTun->drop();
    return ok();
  }
  if (kind == "verify_fail") {
    backend->simulateVerifyFailure();
    return ok();
  }
  if (kind == "relay_switch") {
    backend->simulateRelaySwitch();
    return ok();
  }
  return fail(strf("simulation inconnue : %s", kind));
}

engine::Timing Timing() {
  // Starting from the defaults keeps any period not named below in step with the engine.
  engine::Timing t = engine::DefaultTiming();
  t.provisionPoll = 1s;
  t.switchCheck = 3s;
  t.stale = 6s;
  t.backoffBase = 3s;
  t.backoffMax = 10s;
  t.relayTick = 5s;
  return t;
}

}  // namespace tormel::mockenv
