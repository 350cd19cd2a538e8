#pragma once
// The engine's modes, in order (the first is the default), each with its driver; a mode this machine
// cannot run has none. Only the list names modes: the connect flow, the teardown and the kill switch ask
// the running mode's driver.
#include <memory>
#include <string>
#include <vector>

#include "engine/driver.h"

namespace tormel::engine {

class Modes {
 public:
  struct Mode {
    std::string name;
    std::unique_ptr<Driver> driver;  // none: not available here
  };
  explicit Modes(std::vector<Mode> list) : list_(std::move(list)) {}

  // The mode a request names, the default one for ""; null when no mode is called so.
  const Mode* find(const std::string& name) const;
  // The driver of the mode so named; null when there is none.
  Driver* driver(const std::string& name) const;
  // Every mode's tunnel down; failures are logged.
  void down() const;
  // Puts back what every mode but `keep` holds; the first error.
  Status release(const Driver* keep) const;

 private:
  std::vector<Mode> list_;
};

struct ModeParts {
  std::shared_ptr<tunnel::Tunnel> tunnel;
  KillSwitchPolicy& killSwitch;
  std::shared_ptr<tunnel::ProxyTunnel> proxyTunnel;  // may be absent
  std::shared_ptr<sysproxy::Manager> sysProxy;       // may be absent
  ProxyDriver::Listen proxyListen;                   // none: the local proxy's own
  std::shared_ptr<net::Loops> loops;                 // the local proxy's; none: a group of its own
};
// "vpn" over the system tunnel, guarded by the kill switch; "proxy" over the proxy tunnel and the
// system's proxy settings, available when both are present.
Modes standardModes(ModeParts p);

// The log line of a system proxy that could not be put back.
void logProxyRestore(const Status& st);

}  // namespace tormel::engine
