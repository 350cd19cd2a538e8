#pragma once
// The figures both tunnels give of the session that is up: the traffic of its WireGuard device and its
// latency, the time a TCP connection to the session's first DNS server takes to open, measured again
// once the last figure is more than 10 s old.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/conn.h"
#include "tunnel/tunnel.h"

namespace tormel::wireguard {
class Device;
}

namespace tormel::tunnel {

class SessionStats {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  // Milliseconds to reach server, 0 on failure.
  using Probe = std::function<int64_t(const std::string& server)>;

  explicit SessionStats(Now now) : now_(std::move(now)) {}

  // A session starts on dev, its latency probed to the first of its DNS servers (none: no probe).
  void start(std::shared_ptr<wireguard::Device> dev, const std::vector<std::string>& dns, Probe probe);
  // No session: stats fail.
  void stop();
  // The session's figures, probing first when due; fails with net::ErrTunnelClosed without a session.
  // The device's read and the probe run outside the lock; a session started meanwhile keeps its own
  // figure.
  Result<Stats> read();

 private:
  std::mutex mu_;
  std::shared_ptr<wireguard::Device> dev_;  // present during a session
  std::string server_;                      // the probe's target; empty: no probe
  Probe probe_;
  int64_t latency_ = 0;
  std::chrono::steady_clock::time_point probed_{};  // the zero time before the session's first probe
  const Now now_;
};

// Milliseconds taken by dial to open a connection to the DNS server's port 53 (at most 2 s); 0 on
// failure.
int64_t probeLatency(const std::function<net::ConnResult(const Context& ctx, const std::string& address)>& dial,
                     const std::string& server);

}  // namespace tormel::tunnel
