#pragma once
// The macOS packet-filter kill switch: while armed, pf drops every outgoing packet its Policy doesn't
// let through. The rules live in an anchor under the system's "com.apple" anchor, which the main
// ruleset already evaluates; pf is enabled through its reference mechanism and the token given back.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "base/runner.h"
#include "tunnel/tunnel.h"

namespace tormel::tunnel {

inline constexpr const char* kPfAnchor = "com.apple/250.TormelKillSwitch";

class PfKillSwitch : public KillSwitch {
 public:
  // runner: the process's real runner unless a test hands in another.
  explicit PfKillSwitch(Runner& runner = execRunner()) : runner_(&runner) {}

  Status arm(const Context& ctx, Policy policy) override;
  bool armed() override;
  // A failed flush leaves the switch armed with its token, so the next disarm runs both steps again.
  Status disarm(const Context& ctx) override;

 private:
  Status pfLoad(const Context& ctx, const std::string& rules);

  std::mutex mu_;  // held for the whole of arm and disarm
  std::atomic<bool> armed_ = false;  // written under mu_, read without it
  std::string token_;  // pf's reference token; empty when none is held
  Runner* runner_;
};

// The anchor's rule text. Interface names and a user id that would change the rules are refused.
Result<std::string> pfRules(const Policy& policy);

// A disarmed kill switch on the real runner.
std::shared_ptr<KillSwitch> PlatformKillSwitch();

// Flushes the anchor that a core which ended without disarming left loaded, so that a fresh, disarmed
// core does not keep the user cut off. Run once at start-up, before the first Arm.
Status FlushStaleAnchor(Runner& runner = execRunner(), const Context& ctx = Context::background());

}  // namespace tormel::tunnel
