#pragma once
// The macOS packet-filter kill switch: while armed, pf drops every outgoing packet its Policy doesn't
// let through. The rules live in an anchor under the system's "com.apple" anchor, which the main
// ruleset already evaluates; pf is enabled through its reference mechanism and the token given back.
// While armed the token is also kept in "pf-token" in the data folder, so that the next start can give
// back a reference that an abrupt stop left behind.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "base/datadir.h"
#include "base/runner.h"
#include "tunnel/tunnel.h"

namespace tormel::tunnel {

inline constexpr const char* kPfAnchor = "com.apple/250.TormelKillSwitch";
inline constexpr const char* kPfTokenFile = "pf-token";

class PfKillSwitch : public KillSwitch {
 public:
  // dir: the data folder. runner: the process's real runner unless a test hands in another.
  explicit PfKillSwitch(DataDir dir, Runner& runner = execRunner());

  Status arm(const Context& ctx, Policy policy) override;
  bool armed() override;
  // A failed flush leaves the switch armed with its token, so the next disarm runs both steps again.
  Status disarm(const Context& ctx) override;

 private:
  Status pfLoad(const Context& ctx, const std::string& rules);
  // The token on disk while it is held, so that a crash does not lose it.
  void keepToken();
  void dropToken();

  std::mutex mu_;  // held for the whole of arm and disarm
  std::atomic<bool> armed_ = false;  // written under mu_, read without it
  std::string token_;  // pf's reference token; empty when none is held
  const DataDir dir_;
  Runner* runner_;
};

// The anchor's rule text. Interface names and a user id that would change the rules are refused.
Result<std::string> pfRules(const Policy& policy);

// A disarmed kill switch on the real runner.
std::shared_ptr<KillSwitch> PlatformKillSwitch(const DataDir& dir);

// Flushes the anchor that a core which ended without disarming left loaded, so that a fresh, disarmed
// core does not keep the user cut off, then gives back the pf reference that core kept in the data
// folder. Run once at start-up, before the first Arm.
Status FlushStaleAnchor(const DataDir& dir, Runner& runner = execRunner(),
                        const Context& ctx = Context::background());

}  // namespace tormel::tunnel
