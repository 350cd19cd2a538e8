#pragma once
// A mode's way of carrying traffic. The engine asks the same of every mode (bring a connection up,
// take it down, read its figures, tell the kill switch what it needs) and keeps no mode's details
// itself: a new mode is a new driver, not new branches in the connect flow or the monitor.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "engine/killswitch.h"
#include "engine/state.h"
#include "net/loops.h"
#include "sysproxy/sysproxy.h"
#include "tunnel/tunnel.h"

namespace tormel::proxy {
class Server;
}

namespace tormel::engine {

// An error carrying a code for the state's error record (a mode's own failures).
struct CodedError : ErrorPayload {
  std::string code;
};
Error codedError(std::string code, const Error& err);

class Driver {
 public:
  virtual ~Driver() = default;

  // Brings the mode's path up for one attempt of the connect flow (first: the flow's first attempt,
  // else a reconnect). Returns the local proxy that the connected state shows, null when the mode has
  // none. On error nothing of this attempt stays up.
  virtual Result<Ref<ProxyInfo>> up(const Context& ctx, tunnel::Config cfg, const net::IPAddr& endpoint,
                                    bool first) = 0;
  // Takes the mode's tunnel down: between attempts, on a refused gateway, when a session ends.
  // Succeeds when already down.
  virtual Status down() = 0;
  // Puts back what the mode keeps across the attempts of its sessions (a local proxy, the system's
  // proxy settings); called when the mode's sessions end for good. The error is the restore's.
  virtual Status release() { return ok(); }
  // The traffic of the connection that is up.
  virtual Result<tunnel::Stats> stats() = 0;
  // The connection was found lost, before the reconnect countdown: what must go at once.
  virtual void lost() {}
  // Whether the kill switch guards the mode's connections (the policy decides what that means).
  virtual bool guarded() const { return false; }
  // What the kill switch must let through while the mode's connection is up; none when unguarded.
  virtual std::optional<KillSwitchTarget> policy() { return std::nullopt; }
};

// Mode "vpn": the system tunnel, with the kill switch armed around it.
class VpnDriver final : public Driver {
 public:
  VpnDriver(std::shared_ptr<tunnel::Tunnel> tunnel, KillSwitchPolicy& killSwitch)
      : tunnel_(std::move(tunnel)), ks_(killSwitch) {}

  Result<Ref<ProxyInfo>> up(const Context& ctx, tunnel::Config cfg, const net::IPAddr& endpoint,
                            bool first) override;
  Status down() override;
  Result<tunnel::Stats> stats() override { return tunnel_->stats(); }
  bool guarded() const override { return true; }
  std::optional<KillSwitchTarget> policy() override;

 private:
  const std::shared_ptr<tunnel::Tunnel> tunnel_;
  KillSwitchPolicy& ks_;
  std::mutex mu_;
  std::vector<net::IPAddr> endpoint_;  // the connected gateway's endpoint
  std::string iface_;                  // the tunnel's interface while up
};

// Mode "proxy": the userspace tunnel, reached through a local HTTP/SOCKS5 proxy that the system's
// proxy settings point at. No kill switch. The local proxy and the settings outlive reconnects and a
// change from one proxy-mode connection to the next; release puts the user's settings back and closes it.
class ProxyDriver final : public Driver {
 public:
  using Listen = std::function<Result<std::shared_ptr<proxy::Server>>(std::shared_ptr<net::AsyncDialer>)>;
  // listen: none is the local proxy's own, serving on loops (none: a group of the driver's own).
  ProxyDriver(std::shared_ptr<tunnel::ProxyTunnel> tunnel, std::shared_ptr<sysproxy::Manager> sysProxy,
              Listen listen = {}, std::shared_ptr<net::Loops> loops = {});
  ~ProxyDriver() override;

  Result<Ref<ProxyInfo>> up(const Context& ctx, tunnel::Config cfg, const net::IPAddr& endpoint,
                            bool first) override;
  Status down() override { return tunnel_->down(); }
  Status release() override { return stopProxy(); }
  Result<tunnel::Stats> stats() override { return tunnel_->stats(); }
  // While the tunnel is lost its connections fail at once; the local proxy and the settings stay.
  void lost() override { (void)tunnel_->down(); }

 private:
  // The running local proxy, or a new one with the system's settings pointed at it.
  Result<Ref<ProxyInfo>> ensureProxy();
  // The settings put back first, then the local proxy closed; the error is the restore's.
  Status stopProxy();

  const std::shared_ptr<tunnel::ProxyTunnel> tunnel_;
  const std::shared_ptr<sysproxy::Manager> sysProxy_;
  const Listen listen_;
  std::mutex mu_;  // guards srv_ only: listening, applying and closing run outside it
  std::shared_ptr<proxy::Server> srv_;
};

}  // namespace tormel::engine
