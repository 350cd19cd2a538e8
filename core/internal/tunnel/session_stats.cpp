/*
 * Keeps one session's device, probe and last latency figure behind a mutex, and measures latency
 * by timing a dial. read copies that state under the lock, works on the copies unlocked, then
 * locks again to store a new figure, so a slow probe does not hold up start or stop. Reading
 * succeeds only between start and stop.
 */
#include "tunnel/session_stats.h"

#include "wireguard/device.h"

namespace tormel::tunnel {

namespace {

using namespace std::chrono_literals;

constexpr auto kProbeInterval = 10s;
constexpr auto kProbeTimeout = 2s;

// "server:53", an IPv6 server in brackets.
std::string probeAddress(const std::string& server) {
  // A colon marks an IPv6 literal, whose own colons would hide the port: fd00::1 becomes
  // [fd00::1]:53.
  if (server.find(':') != std::string::npos) return "[" + server + "]:53";
  return server + ":53";
}

}  // namespace

void SessionStats::start(std::shared_ptr<wireguard::Device> dev, const std::vector<std::string>& dns, Probe probe) {
  std::lock_guard lk(mu_);
  dev_ = std::move(dev);
  server_ = dns.empty() ? "" : dns.front();
  probe_ = std::move(probe);
  latency_ = 0;
  probed_ = {};
}

void SessionStats::stop() {
  std::lock_guard lk(mu_);
  dev_.reset();
  probe_ = nullptr;
  server_.clear();
}

Result<Stats> SessionStats::read() {
  std::shared_ptr<wireguard::Device> dev;
  std::string server;
  Probe probe;
  int64_t latency;
  std::chrono::steady_clock::time_point probed;
  {
    std::lock_guard lk(mu_);
    dev = dev_;
    server = server_;
    probe = probe_;
    latency = latency_;
    probed = probed_;
  }
  if (!dev) return fail(net::ErrTunnelClosed);

  auto traffic = dev->traffic();
  if (!traffic) return fail(traffic.error());

  if (!server.empty() && (probed == std::chrono::steady_clock::time_point{} || now_() - probed > kProbeInterval)) {
    latency = probe(server);
    std::lock_guard lk(mu_);
    // During the probe the session may have ended or given way to another, so dev_ is compared
    // before storing. The time is taken after the probe, so the 10 s count from its end.
    if (dev_ == dev) {
      latency_ = latency;
      probed_ = now_();
    }
  }
  return Stats{.rxBytes = traffic->rxBytes, .txBytes = traffic->txBytes, .lastHandshake = traffic->lastHandshake,
               .latencyMs = latency};
}

int64_t probeLatency(const std::function<net::ConnResult(const Context& ctx, const std::string& address)>& dial,
                     const std::string& server) {
  auto start = std::chrono::steady_clock::now();
  auto [ctx, cancel] = withTimeout(Context::background(), kProbeTimeout);
  auto conn = dial(ctx, probeAddress(server));
  cancel();
  if (!conn) return 0;
  (void)(*conn)->close();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace tormel::tunnel
