#pragma once
// The kill-switch policy: what stays reachable outside the tunnel, and when the kill switch is armed.
//
// Decisions (arm, disarm) are numbered under mu_ when they are taken and carried out under it only if
// no later decision has been carried out already: the host lookup and the relay snapshot run outside
// every lock, so an arming decided before a disconnect but finishing after it is dropped instead of
// closing the network again. A disarm that fails leaves the switch armed (it says so) and is logged.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "settings/settings.h"
#include "tunnel/tunnel.h"

struct addrinfo;

namespace tormel::engine {

// The addresses of a host: an IP literal as it is, else the system resolver's answers (none on failure).
std::vector<net::IPAddr> lookupHost(const std::string& host);
// The resolver's answers in order: IPv4-mapped IPv6 as IPv4, other families skipped.
std::vector<net::IPAddr> addrsFrom(const ::addrinfo* list);

// What the running connection needs to pass: its endpoint and its tunnel interface.
struct KillSwitchTarget {
  std::vector<net::IPAddr> allow;
  std::string interface;
};

class KillSwitchPolicy {
 public:
  struct Parts {
    std::shared_ptr<tunnel::KillSwitch> killSwitch;
    std::function<std::string()> serviceHost;   // the service's host, which stays reachable
    std::shared_ptr<settings::Store> settings;  // the preference, read from memory
    // The relay's own interface and user while it serves on a named interface; else two empty texts.
    std::function<std::pair<std::string, std::string>()> relayBypass;
    // The running connection's target, or none when no connection needs the kill switch now. Called
    // under the policy's lock, so it must not wait on anything that takes that lock.
    std::function<std::optional<KillSwitchTarget>()> target;
  };
  explicit KillSwitchPolicy(Parts p);

  // Arms with the service, addrs and iface when the preference is on; a failure is logged.
  void arm(const Context& ctx, const std::vector<net::IPAddr>& addrs, const std::string& iface);
  // Disarms, then runs `then` (a state change) as part of the same decision. The error is logged and
  // returned; the switch then stays armed.
  Status disarm(const Context& ctx, const std::function<void()>& then = {});

  // A new connection replaces whatever ran (guarded: the kill switch guards its mode). An unguarded
  // mode opens the switch at once; a guarded one keeps a switch that a refused or preparing attempt
  // closed until its own attempt arms it, and opens one that guarded a live connection (wasLive).
  void starting(const Context& ctx, bool guarded, bool wasLive);
  // The gateway was refused: a guarded mode leaves only the service (and the relay's bypass) reachable.
  void refused(const Context& ctx, bool guarded);

  // Applies the preference as the store holds it now: off disarms whatever the state; on arms for the
  // running connection's target, when there is one.
  void applySetting(const Context& ctx);
  // applySetting, only when the preference differs from the one applied last (after a settings change).
  void followSetting(const Context& ctx);
  // Arms again for the target with a fresh relay bypass when armed; a disarmed switch stays disarmed.
  void rearm(const Context& ctx);

  bool armed() const { return p_.killSwitch->armed(); }
  bool preference() const { return p_.settings->current()->killSwitch; }

  // Tests replace the host lookup.
  std::function<std::vector<net::IPAddr>(const std::string&)> hostLookup = lookupHost;

 private:
  void armWith(const Context& ctx, uint64_t decision, const std::vector<net::IPAddr>& addrs,
               const std::string& iface);
  void applyLocked(const Context& ctx, bool on, std::unique_lock<std::mutex>& lk);

  const Parts p_;
  std::mutex mu_;
  uint64_t taken_ = 0;    // decisions taken
  uint64_t applied_ = 0;  // the latest decision carried out
  bool followed_;         // the preference applied last
};

}  // namespace tormel::engine
