#pragma once
// In-memory twins of the tunnel contracts, so the core runs without root, a kernel interface or the
// packet filter. They ignore the Config and Policy they get and produce plausible traffic figures,
// their handshake times read from the clock they are given.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "net/loops.h"
#include "tunnel/tunnel.h"

namespace tormel::tunnel {

using DialFunc = std::function<net::ConnResult(const Context&, const std::string& network, const std::string& address)>;
using AsyncDialFunc = std::function<void(const Context&, const std::string& network, const std::string& address,
                                         net::AsyncDialDone done)>;

class Mock : public Tunnel {
 public:
  explicit Mock(int64_t latencyMs, std::shared_ptr<const Clock> clock = systemClock())
      : latency_(latencyMs), clock_(std::move(clock)) {}

  Status up(const Context& ctx, Config cfg) override;
  Status down() override;
  std::string name() override { return "mock0"; }
  Result<tunnel::Stats> stats() override;
  // Starts a simulated outage: the figures freeze and the handshake time becomes the epoch.
  void drop();

  // How long Up waits (in real time, whatever the clock) before it completes; 0 (what the system uses)
  // means no wait.
  std::atomic<std::chrono::nanoseconds> upDelay{std::chrono::nanoseconds(0)};

 private:
  std::mutex mu_;
  bool up_ = false;
  bool dropped_ = false;
  const int64_t latency_;
  const std::shared_ptr<const Clock> clock_;
  uint64_t rx_ = 0, tx_ = 0;
  std::chrono::system_clock::time_point last_{};
};

class MockProxyTunnel : public ProxyTunnel {
 public:
  // Its direct host connections run on loops, which outlive them.
  explicit MockProxyTunnel(std::shared_ptr<net::Loops> loops, std::shared_ptr<const Clock> clock = systemClock())
      : clock_(std::move(clock)), loops_(std::move(loops)) {}
  net::ConnResult dialContext(const Context& ctx, const std::string& network, const std::string& address) override;
  void asyncDial(const Context& ctx, const std::string& network, const std::string& address,
                 net::AsyncDialDone done) override;
  Status down() override;
  Result<tunnel::Stats> stats() override;
  Status up(const Context& ctx, Config cfg) override;
  void drop();

  // When set, open the connections of their form instead of a direct connection from the host (which
  // refuses local destinations, also those a name resolves to).
  void setDial(DialFunc dial);
  void setAsyncDial(AsyncDialFunc dial);

  std::atomic<std::chrono::nanoseconds> upDelay{std::chrono::nanoseconds(0)};

 private:
  const std::shared_ptr<const Clock> clock_;
  std::mutex mu_;
  bool up_ = false;
  bool dropped_ = false;
  uint64_t rx_ = 0, tx_ = 0;
  std::chrono::system_clock::time_point last_{};
  DialFunc dial_;
  AsyncDialFunc asyncDial_;
  const std::shared_ptr<net::Loops> loops_;
};

class MockKillSwitch : public KillSwitch {
 public:
  Status arm(const Context& ctx, tunnel::Policy policy) override;
  bool armed() override;
  Status disarm(const Context& ctx) override;
  // The policy of the last Arm, kept after Disarm.
  tunnel::Policy policy();

 private:
  std::mutex mu_;
  std::atomic<bool> armed_ = false;
  tunnel::Policy policy_;
};

// An idle simulated system tunnel reporting latencyMs (the simulated environment gives 214).
std::shared_ptr<Mock> NewMock(int64_t latencyMs, std::shared_ptr<const Clock> clock = systemClock());
// An idle simulated proxy tunnel, without delay or dial hook, its direct host connections on loops
// (none: a loop of its own).
std::shared_ptr<MockProxyTunnel> NewMockProxyTunnel(std::shared_ptr<net::Loops> loops = nullptr,
                                                    std::shared_ptr<const Clock> clock = systemClock());

}  // namespace tormel::tunnel
