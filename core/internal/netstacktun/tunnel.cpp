#include "netstacktun/tunnel.h"

#include <utility>

#include "base/crypto.h"
#include "base/log.h"
#include "tunnel/wireguard.h"
#include "wireguard/device.h"
#include "wireguard/logger.h"

namespace tormel::netstacktun {

namespace {

using namespace std::chrono_literals;

constexpr auto kProbeTimeout = 2s;

}  // namespace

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

  dev_ = std::move(dev);
  net_ = std::move(stack->net);
  dns_ = cfg.dns.empty() ? "" : cfg.dns.front();
  latency_ = 0;
  probed_ = {};
  return ok();
}

Status Tunnel::down() {
  std::shared_ptr<wireguard::Device> dev;
  {
    std::lock_guard lk(mu_);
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

Result<tunnel::Stats> Tunnel::stats() {
  std::shared_ptr<wireguard::Device> dev;
  std::shared_ptr<netstack::Net> net;
  std::string dns;
  int64_t latency;
  std::chrono::steady_clock::time_point probed;
  {
    std::lock_guard lk(mu_);
    dev = dev_;
    net = net_;
    dns = dns_;
    latency = latency_;
    probed = probed_;
  }
  if (!dev) return fail(net::ErrTunnelClosed);

  auto st = tunnel::deviceStats(*dev);
  if (!st) return st;

  if (!dns.empty() && tunnel::probeDue(probed, platform_.now())) {
    latency = platform_.probe(*net, dns);
    std::lock_guard lk(mu_);
    // A tunnel brought down and up again meanwhile keeps its own, fresh figures.
    if (dev_ == dev) {
      latency_ = latency;
      probed_ = platform_.now();
    }
  }
  st->latencyMs = latency;
  return st;
}

std::shared_ptr<Tunnel> New() { return std::make_shared<Tunnel>(); }

int64_t probe(netstack::Net& net, const std::string& server) {
  auto start = std::chrono::steady_clock::now();
  auto [ctx, cancel] = withTimeout(Context::background(), kProbeTimeout);
  auto conn = net.dialContext(ctx, "tcp", tunnel::latencyProbeAddress(server));
  cancel();
  if (!conn) return 0;
  (void)(*conn)->close();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace tormel::netstacktun
