#include "netstacktun/tunnel.h"

#include <utility>

#include "base/crypto.h"
#include "base/log.h"
#include "tunnel/wireguard.h"
#include "wireguard/device.h"
#include "wireguard/logger.h"

namespace tormel::netstacktun {

Platform systemPlatform() {
  return Platform{
      .newBind = wireguard::standardBind,
      .logSink = {},
      .probe = probe,
      .now = [] { return std::chrono::steady_clock::now(); },
      .stack = {},
  };
}

Tunnel::Tunnel(Platform platform) : platform_(std::move(platform)) {}

Tunnel::~Tunnel() {
  // The engine brings the tunnel down before it lets go; this only stops a device left running.
  if (dev_) dev_->close();
}

Status Tunnel::up(const Context&, tunnel::Config cfg) {
  std::lock_guard lk(mu_);
  if (dev_) return fail("tunnel déjà ouvert");

  auto prefix = net::parsePrefix(cfg.address);
  if (!prefix) return fail(wrap(prefix.error(), "adresse du tunnel invalide"));
  std::vector<net::IPAddr> dns;
  for (const auto& d : cfg.dns) {
    auto a = net::IPAddr::parse(d);
    if (!a) return fail(wrap(a.error(), "DNS du tunnel invalide"));
    dns.push_back(*a);
  }
  auto stack = netstack::create({prefix->addr}, dns, cfg.mtu == 0 ? 1420 : cfg.mtu, platform_.stack);
  if (!stack) return fail(wrap(stack.error(), "pile réseau du tunnel"));

  std::function<void(std::string_view)> sink = platform_.logSink;
  if (!sink) sink = [](std::string_view line) { logLine(line); };
  // From here the device owns the stack's tunnel device: closing the device ends the stack.
  std::shared_ptr<wireguard::Device> dev = wireguard::Device::create(
      std::move(stack->device), platform_.newBind(), wireguard::Logger::errorLevel("tormel-proxy ", sink));

  std::string text = tunnel::UAPI(cfg);
  auto set = dev->ipcSet(text);
  crypto::wipe(text);
  if (!set) {
    dev->close();
    return fail(wrap(set.error(), "configuration WireGuard"));
  }
  if (auto s = dev->up(); !s) {
    dev->close();
    return fail(s.error());
  }

  stats_.start(dev, cfg.dns, [probe = platform_.probe, net = stack->net](const std::string& server) {
    return probe(*net, server);
  });
  dev_ = std::move(dev);
  // The probe above asks the tunnel's own DNS server; what the local proxy dials never leads to a local
  // destination, whatever a name resolves to inside the tunnel.
  net_ = stack->net->remoteOnly();
  return ok();
}

Status Tunnel::down() {
  std::shared_ptr<wireguard::Device> dev;
  {
    std::lock_guard lk(mu_);
    stats_.stop();
    dev = std::exchange(dev_, nullptr);
    net_.reset();
  }
  if (dev) dev->close();
  return ok();
}

net::ConnResult Tunnel::dialContext(const Context& ctx, const std::string& network, const std::string& address) {
  std::shared_ptr<netstack::Net> net;
  {
    std::lock_guard lk(mu_);
    net = net_;
  }
  if (!net) return fail(net::ErrTunnelClosed);
  return net->dialContext(ctx, network, address);
}

void Tunnel::asyncDial(const Context& ctx, const std::string& network, const std::string& address,
                       net::AsyncDialDone done) {
  std::shared_ptr<netstack::Net> net;
  {
    std::lock_guard lk(mu_);
    net = net_;
  }
  if (!net) return netstack::post([done = std::move(done)] { done(fail(net::ErrTunnelClosed)); });
  net->asyncDial(ctx, network, address, std::move(done));
}

Result<tunnel::Stats> Tunnel::stats() { return stats_.read(); }

std::shared_ptr<Tunnel> New() { return std::make_shared<Tunnel>(); }

int64_t probe(netstack::Net& net, const std::string& server) {
  return tunnel::probeLatency(
      [&net](const Context& ctx, const std::string& address) { return net.dialContext(ctx, "tcp", address); }, server);
}

}  // namespace tormel::netstacktun
