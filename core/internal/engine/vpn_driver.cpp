#include "engine/driver.h"

namespace tormel::engine {

Result<Ref<ProxyInfo>> VpnDriver::up(const Context& ctx, tunnel::Config cfg, const net::IPAddr& endpoint,
                                     bool first) {
  // A reconnect runs behind the armed switch: the new gateway must be reachable before its tunnel exists.
  if (!first) ks_.arm(ctx, {endpoint}, "");
  if (auto st = tunnel_->up(ctx, std::move(cfg)); !st) return fail(st.error());
  std::string iface = tunnel_->name();
  {
    std::lock_guard lk(mu_);
    endpoint_ = {endpoint};
    iface_ = iface;
  }
  ks_.arm(ctx, {endpoint}, iface);
  return Ref<ProxyInfo>{};
}

Status VpnDriver::down() {
  Status st = tunnel_->down();
  std::lock_guard lk(mu_);
  iface_.clear();
  return st;
}

std::optional<KillSwitchTarget> VpnDriver::policy() {
  std::lock_guard lk(mu_);
  return KillSwitchTarget{endpoint_, iface_};
}

}  // namespace tormel::engine
