/*
 * Finds modes by name in an ordered list and applies teardown to their drivers, passing over modes
 * that have none.
 */
#include "engine/modes.h"

#include "base/log.h"

namespace tormel::engine {

const Modes::Mode* Modes::find(const std::string& name) const {
  if (name.empty()) return list_.empty() ? nullptr : &list_.front();
  for (const auto& m : list_)
    if (m.name == name) return &m;
  return nullptr;
}

// Null means an unknown name or a mode without a driver; find() tells the two apart. Here "" is
// not the default mode.
Driver* Modes::driver(const std::string& name) const {
  for (const auto& m : list_)
    if (m.name == name) return m.driver.get();
  return nullptr;
}

void Modes::down() const {
  for (const auto& m : list_) {
    if (!m.driver) continue;
    if (auto st = m.driver->down(); !st) logf("tunnel %s : remise en état incomplète : %v", m.name, st.error());
  }
}

Status Modes::release(const Driver* keep) const {
  Status first = ok();
  for (const auto& m : list_) {
    if (!m.driver || m.driver.get() == keep) continue;
    // `first` tests true until an error is kept, so later failures do not replace it and the
    // remaining drivers are still released.
    if (auto st = m.driver->release(); !st && first) first = st;
  }
  return first;
}

Modes standardModes(ModeParts p) {
  std::vector<Modes::Mode> list;
  list.push_back({"vpn", std::make_unique<VpnDriver>(std::move(p.tunnel), p.killSwitch)});
  std::unique_ptr<Driver> proxy;
  if (p.proxyTunnel && p.sysProxy)
    proxy = std::make_unique<ProxyDriver>(std::move(p.proxyTunnel), std::move(p.sysProxy), std::move(p.proxyListen),
                                           std::move(p.loops));
  // Added even without a driver, so find() knows the name while driver() gives null.
  list.push_back({"proxy", std::move(proxy)});
  return Modes(std::move(list));
}

void logProxyRestore(const Status& st) {
  if (!st) logf("proxy système : restauration impossible : %v", st.error());
}

}  // namespace tormel::engine
