#pragma once
// The contracts through which the engine drives the network, and the records that cross them. The
// engine sees only these; the real and the simulated implementations are interchangeable behind them.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/conn.h"
#include "net/ip.h"
#include "net/stream.h"

namespace tormel::tunnel {

// A WireGuard (X25519) key. Wiped when destroyed, so copies of a private key don't linger in freed memory.
struct Key : std::array<uint8_t, 32> {
  ~Key();
};

// One tunnel session, built fresh by the engine for every attempt and passed by value.
struct Config {
  Key privateKey{};
  Key peerPublicKey{};
  std::string endpoint;                 // "host:port", an IPv6 host in brackets; the host is a literal IP
  std::string address;                  // the interface's own address, CIDR
  std::vector<std::string> dns;         // in the service's order; the first is the latency probe's target
  std::vector<std::string> allowedIPs;  // CIDR networks sent into the tunnel
  int mtu = 0;                          // 0 means 1420
  bool blockIPv6 = false;
  bool dnsProtection = false;
};

// The traffic of the tunnel that is up.
struct Stats {
  uint64_t rxBytes = 0;
  uint64_t txBytes = 0;
  std::chrono::system_clock::time_point lastHandshake{};  // the epoch while no handshake has completed
  int64_t latencyMs = 0;
};

// The kill switch's exceptions.
struct Policy {
  std::vector<net::IPAddr> allow;  // destinations reachable outside the tunnel
  std::string interface;           // the tunnel interface whose traffic passes; empty when none
  std::string bypassInterface;     // the relay's own interface; the bypass needs both fields set
  std::string bypassUser;          // numeric user id, in decimal
};

// The system tunnel (mode "vpn").
class Tunnel {
 public:
  virtual ~Tunnel() = default;
  // Takes the tunnel down and undoes what Up changed; succeeds when already down.
  virtual Status down() = 0;
  // The interface name; empty while a kernel tunnel is down.
  virtual std::string name() = 0;
  virtual Result<tunnel::Stats> stats() = 0;
  // On error nothing that the call created remains.
  virtual Status up(const Context& ctx, Config cfg) = 0;
};

// The userspace tunnel (mode "proxy"). It opens connections in both forms: blocking (Dialer) and
// event-driven (AsyncDialer, what the local proxy uses), never to a local destination: a name is judged
// by the addresses it resolves to (net::Reach::RemoteOnly), and refused with net::ErrLocalRefused.
class ProxyTunnel : public net::Dialer, public net::AsyncDialer {
 public:
  virtual Status down() = 0;
  // Fails with net::ErrTunnelClosed while down.
  virtual Result<tunnel::Stats> stats() = 0;
  virtual Status up(const Context& ctx, Config cfg) = 0;
};

class KillSwitch {
 public:
  virtual ~KillSwitch() = default;
  // Blocks all outgoing traffic but the policy's; again while armed replaces the exceptions. Commands
  // run within ctx and a time limit.
  virtual Status arm(const Context& ctx, Policy policy) = 0;
  // Whether traffic is blocked: true after a successful arm and after a disarm that failed. Answers
  // from memory, without waiting for an arm or disarm in progress.
  virtual bool armed() = 0;
  // Succeeds and does nothing when not armed. On failure the switch stays armed (fail closed) and the
  // next disarm tries again.
  virtual Status disarm(const Context& ctx) = 0;
};

// Puts back what Apply changed; called once.
using Restore = std::function<Status()>;

// The host configuration of the system tunnel's interface.
class NetConfig {
 public:
  virtual ~NetConfig() = default;
  // On failure its own steps are already undone. Its commands run within ctx; the restore runs within
  // a time limit per command.
  virtual Result<Restore> apply(const Context& ctx, const std::string& iface, const Config& cfg) = 0;
};

}  // namespace tormel::tunnel
