#pragma once
// The system tunnel: a WireGuard device inside the core over a kernel tunnel interface, configured
// through the cross-platform configuration texts, with the host's addresses, routes, DNS and IPv6 set
// by a NetConfig for the session.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/datadir.h"
#include "tunnel/session_stats.h"
#include "tunnel/tunnel.h"
#include "wireguard/bind.h"
#include "wireguard/tun.h"

namespace tormel::wireguard {
class Device;
}

namespace tormel::tunnel {

// What WireGuard takes from the platform. The defaults are the machine's own; tests hand in doubles.
struct WireGuardPlatform {
  std::function<Result<std::unique_ptr<wireguard::TunnelDevice>>(std::string_view requestedName, int mtu)> createTun;
  std::function<std::unique_ptr<wireguard::Bind>()> newBind;
  // Where the device's error lines go; empty: the standard log.
  std::function<void(std::string_view line)> logSink;
  std::function<int64_t(const std::string& server)> probe;
  std::function<std::chrono::steady_clock::time_point()> now;
};

// The machine's tunnel devices, UDP sockets, TCP latency probe and monotonic clock.
WireGuardPlatform systemWireGuardPlatform();

class WireGuard : public Tunnel {
 public:
  explicit WireGuard(std::shared_ptr<NetConfig> net, WireGuardPlatform platform = systemWireGuardPlatform());
  ~WireGuard() override;

  Status up(const Context& ctx, Config cfg) override;
  Status down() override;
  std::string name() override;
  Result<tunnel::Stats> stats() override;

 private:
  std::mutex mu_;  // held for the whole of Up and Down
  std::shared_ptr<wireguard::Device> dev_;  // present while up
  std::string name_;
  Restore restore_;
  std::shared_ptr<NetConfig> net_;
  const WireGuardPlatform platform_;
  SessionStats stats_{platform_.now};
};

// An idle WireGuard whose host configuration is a DarwinNet on the real runner, its backup in the data
// folder dir.
std::shared_ptr<WireGuard> NewWireGuard(const DataDir& dir);

// The "set" text of the configuration protocol for cfg: the private key, one peer (the gateway) with
// a 25 s keepalive, and its allowed networks. No listening port: the system picks one.
std::string UAPI(const Config& cfg);

// The figures of a "get" text: bytes summed over the peers, the last handshake; LatencyMs 0.
tunnel::Stats ParseIPC(std::string_view text);

}  // namespace tormel::tunnel
