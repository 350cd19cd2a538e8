#include "engine/driver.h"
#include "proxy/server.h"

namespace tormel::engine {

namespace {

ProxyDriver::Listen ownListen(std::shared_ptr<net::Loops> loops) {
  if (!loops) loops = std::make_shared<net::Loops>();
  return [loops](std::shared_ptr<net::AsyncDialer> d) { return proxy::Listen(std::move(d), loops); };
}

}  // namespace

ProxyDriver::ProxyDriver(std::shared_ptr<tunnel::ProxyTunnel> tunnel, std::shared_ptr<sysproxy::Manager> sysProxy,
                         Listen listen, std::shared_ptr<net::Loops> loops)
    : tunnel_(std::move(tunnel)),
      sysProxy_(std::move(sysProxy)),
      listen_(listen ? std::move(listen) : ownListen(std::move(loops))) {}

ProxyDriver::~ProxyDriver() = default;

Result<Ref<ProxyInfo>> ProxyDriver::up(const Context& ctx, tunnel::Config cfg, const net::IPAddr&, bool) {
  if (auto st = tunnel_->up(ctx, std::move(cfg)); !st) return fail(st.error());
  auto info = ensureProxy();
  if (!info) (void)tunnel_->down();
  return info;
}

Result<Ref<ProxyInfo>> ProxyDriver::ensureProxy() {
  {
    std::lock_guard lk(mu_);
    // Reused as it is: the port stays and the settings are not applied again.
    if (srv_) return share(ProxyInfo{.port = srv_->port()});
  }
  auto srv = listen_(tunnel_);
  if (!srv) return fail(codedError("proxy_listen_failed", srv.error()));
  const uint16_t port = (*srv)->port();
  // May wait for an administrator prompt; only the flow's task gets here, one attempt at a time.
  if (auto st = sysProxy_->apply("127.0.0.1", port); !st) {
    // No local proxy stays without the settings pointing at it.
    (void)(*srv)->close();
    const Error& err = st.error();
    return fail(codedError(err.is(sysproxy::ErrUnsupported) ? "proxy_unsupported" : "proxy_system_failed", err));
  }
  std::lock_guard lk(mu_);
  srv_ = std::move(*srv);
  return share(ProxyInfo{.port = port});
}

Status ProxyDriver::stopProxy() {
  std::shared_ptr<proxy::Server> srv;
  {
    std::lock_guard lk(mu_);
    srv.swap(srv_);
  }
  // Also without a local proxy: the manager knows whether settings are left to put back.
  Status restored = sysProxy_->restore();
  if (srv) (void)srv->close();
  return restored;
}

}  // namespace tormel::engine
