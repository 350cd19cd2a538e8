// The local proxy's life: it listens, serves until close, and on close cuts everything it opened and
// waits for every task to end.
#include "proxy/server.h"

#include <vector>

#include "base/fd.h"
#include "proxy/proxy_detail.h"

namespace tormel::proxy {

namespace detail {

ProxyCore::ProxyCore(std::shared_ptr<net::AsyncDialer> d, std::shared_ptr<net::Loops> l, Limits lim,
                     const DescriptorBudget& budget)
    : loops(std::move(l)),
      limits(lim),
      maxClients(budget.proxyClients),
      dialer(std::move(d)),
      pool(ioc, lim.poolIdle, budget.proxyIdle) {
  auto [ctx, cancel] = withCancel(Context::background());
  root = ctx;
  cancelRoot = cancel;
}

std::future<error_code> ProxyCore::closeListener() {
  auto closed = std::make_shared<std::promise<error_code>>();
  auto result = closed->get_future();
  if (!started_) {
    error_code ec;
    acceptor_.close(ec);
    closed->set_value(ec);
    return result;
  }
  asio::post(acceptStrand_, [self = shared_from_this(), closed] {
    error_code ec;
    self->acceptor_.close(ec);
    self->backoff_.cancel();
    closed->set_value(ec);
  });
  return result;
}

Status ProxyCore::close() {
  std::vector<std::shared_ptr<Session>> open;
  {
    std::lock_guard lk(mu_);
    // Only the first call does anything: a later one returns at once, wherever the first was called.
    if (closed_) return ok();
    closed_ = true;
    for (auto& [p, weak] : conns_)
      if (auto s = weak.lock()) open.push_back(std::move(s));
  }
  // A loop's thread must not wait for what the loops have yet to do.
  const bool wait = !net::Loops::onLoop();
  error_code closeErr;
  cancelRoot();
  auto listener = closeListener();
  if (wait) closeErr = listener.get();
  for (auto& s : open) {
    auto ex = s->executor();
    asio::post(ex, [s = std::move(s)] { s->close(); });
  }
  open.clear();
  pool.closeIdle();
  if (wait) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return tasks_ == 0; });
  }
  if (closeErr) return fail("close tcp4 127.0.0.1:" + std::to_string(port) + " : " + closeErr.message());
  return ok();
}

}  // namespace detail

Server::Server(std::shared_ptr<net::Loops> loops, std::shared_ptr<detail::ProxyCore> core)
    : loops_(std::move(loops)), core_(std::move(core)), coreGone_(core_->gone()) {}

Server::~Server() {
  (void)core_->close();
  if (net::Loops::onLoop()) return;
  // Off the loops every task has ended; once the last has let go of the core too, the loops end here
  // rather than on one of their own threads after the server's owner has moved on.
  core_.reset();
  coreGone_.wait();
}

Server::Endpoint Server::addr() const { return {*net::IPAddr::parse("127.0.0.1"), core_->port}; }
uint16_t Server::port() const { return core_->port; }
Status Server::close() { return core_->close(); }

Result<std::shared_ptr<Server>> Listen(std::shared_ptr<net::AsyncDialer> dialer, std::shared_ptr<net::Loops> loops,
                                       Limits limits) {
  // Each client holds a descriptor, and so does each upstream connection of a host dialer: let the
  // process have what its hard limit allows, as the usual soft limit is below what the cap needs, and
  // hold no more than the proxy's share of it, which leaves the API its own.
  auto budget = DescriptorBudget::of(raiseOpenFileLimit());
  auto core = std::make_shared<detail::ProxyCore>(std::move(dialer), loops, limits, budget);
  if (auto s = core->listen(); !s) return fail(s.error());
  core->start();
  return std::make_shared<Server>(std::move(loops), std::move(core));
}

}  // namespace tormel::proxy
