#pragma once
// The proxy mode's tunnel: the same WireGuard peer as the system tunnel, run over a TCP/IP stack inside
// the process instead of a kernel interface. The host's interfaces, routes and DNS are never touched;
// the only way in is dialling through it, which the local proxy does for every connection.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "netstack/netstack.h"
#include "net/stream.h"
#include "tunnel/session_stats.h"
#include "tunnel/tunnel.h"
#include "wireguard/bind.h"

namespace tormel::wireguard {
class Device;
}

namespace tormel::netstacktun {

// What the tunnel takes from the platform. The defaults are the machine's own; tests hand in doubles.
struct Platform {
  std::function<std::unique_ptr<wireguard::Bind>()> newBind;
  // Where the device's error lines go; empty: the standard log.
  std::function<void(std::string_view line)> logSink;
  std::function<int64_t(netstack::Net& net, const std::string& server)> probe;
  std::function<std::chrono::steady_clock::time_point()> now;
  netstack::Options stack;
};

// The machine's UDP sockets, the probe through the stack and the monotonic clock.
Platform systemPlatform();

class Tunnel final : public tunnel::ProxyTunnel {
 public:
  explicit Tunnel(Platform platform = systemPlatform());
  ~Tunnel() override;

  Status up(const Context& ctx, tunnel::Config cfg) override;
  // Always succeeds; closing the device ends the stack and every connection through it.
  Status down() override;
  Result<tunnel::Stats> stats() override;
  net::ConnResult dialContext(const Context& ctx, const std::string& network, const std::string& address) override;
  void asyncDial(const Context& ctx, const std::string& network, const std::string& address,
                 net::AsyncDialDone done) override;

 private:
  std::mutex mu_;  // held for the whole of Up; the rest does its slow work outside it
  std::shared_ptr<wireguard::Device> dev_;  // present while up
  std::shared_ptr<netstack::Net> net_;      // present exactly when dev_ is
  const Platform platform_;
  tunnel::SessionStats stats_{platform_.now};
};

// An idle tunnel on the machine's platform.
std::shared_ptr<Tunnel> New();

// Milliseconds taken to open a TCP connection to the DNS server's port 53 through the stack (at most
// 2 s); 0 on failure.
int64_t probe(netstack::Net& net, const std::string& server);

}  // namespace tormel::netstacktun
