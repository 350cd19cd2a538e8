/*
 * Simulates a system tunnel, a proxy tunnel and a kill switch in memory. Each object keeps its
 * state behind its own mutex: up starts fresh counters, drop marks an outage, and stats itself
 * advances the counters, so traffic grows per call and not with time. The proxy tunnel also opens
 * connections, through a hook if one is set and otherwise directly from the host, and refuses them
 * unless it is up and not dropped.
 */
#include "tunnel/mock.h"

#include "net/dial.h"

namespace tormel::tunnel {

namespace {

// The start-up delay both simulated tunnels wait, before their lock, unless the context ends first.
Status waitUpDelay(const Context& ctx, std::chrono::nanoseconds delay) {
  if (delay <= std::chrono::nanoseconds(0)) return ok();
  if (ctx.waitFor(delay)) return fail(ctx.err());
  return ok();
}

}  // namespace

Status Mock::up(const Context& ctx, Config) {
  // Waited before the lock is taken, so stats, drop and down stay usable during the delay. A
  // context that ends first leaves the state as it was.
  if (auto s = waitUpDelay(ctx, upDelay.load()); !s) return s;
  std::lock_guard lk(mu_);
  up_ = true;
  dropped_ = false;
  last_ = clock_->wallNow();
  rx_ = 1'240'000'000;
  tx_ = 84'000'000;
  return ok();
}

Status Mock::down() {
  std::lock_guard lk(mu_);
  up_ = false;
  return ok();
}

Result<tunnel::Stats> Mock::stats() {
  std::lock_guard lk(mu_);
  // The counters move before they are returned: the first call after up gives 1'240'000'000 +
  // 180'000 = 1'240'180'000 received bytes. Down or dropped, they stay put.
  if (up_ && !dropped_) {
    rx_ += 180'000;
    tx_ += 12'000;
    last_ = clock_->wallNow();
  }
  return tunnel::Stats{rx_, tx_, last_, latency_};
}

void Mock::drop() {
  std::lock_guard lk(mu_);
  dropped_ = true;
  last_ = {};
}

net::ConnResult MockProxyTunnel::dialContext(const Context& ctx, const std::string& network, const std::string& address) {
  // The hook is copied under the lock and called after it is released, so a slow dial holds up
  // neither stats nor another dial.
  DialFunc dial;
  {
    std::lock_guard lk(mu_);
    if (!up_ || dropped_) return fail(net::ErrTunnelClosed);
    dial = dial_;
  }
  if (dial) return dial(ctx, network, address);
  // Straight from the host: nothing may lead back to this machine or its networks, whatever a name
  // resolves to.
  return net::dialDirect(ctx, network, address, net::Reach::RemoteOnly);
}

void MockProxyTunnel::asyncDial(const Context& ctx, const std::string& network, const std::string& address,
                                net::AsyncDialDone done) {
  AsyncDialFunc dial;
  bool open;
  {
    std::lock_guard lk(mu_);
    open = up_ && !dropped_;
    dial = asyncDial_;
  }
  // The refusal goes through done like the other outcomes, as this method returns nothing to its
  // caller.
  if (!open) return net::failDialLater(*loops_, std::move(done), net::ErrTunnelClosed);
  if (dial) return dial(ctx, network, address, std::move(done));
  net::asyncDialDirect(*loops_, ctx, network, address, std::move(done), net::Reach::RemoteOnly);
}

Status MockProxyTunnel::down() {
  std::lock_guard lk(mu_);
  up_ = false;
  return ok();
}

Result<tunnel::Stats> MockProxyTunnel::stats() {
  std::lock_guard lk(mu_);
  // Unlike Mock, which still reports its last figures when down, this one fails; dropped but still
  // up, it returns frozen figures.
  if (!up_) return fail(net::ErrTunnelClosed);
  if (!dropped_) {
    rx_ += 24'000;
    tx_ += 3'000;
    last_ = clock_->wallNow();
  }
  return tunnel::Stats{rx_, tx_, last_, 96};
}

Status MockProxyTunnel::up(const Context& ctx, Config) {
  if (auto s = waitUpDelay(ctx, upDelay.load()); !s) return s;
  std::lock_guard lk(mu_);
  up_ = true;
  dropped_ = false;
  last_ = clock_->wallNow();
  rx_ = 0;
  tx_ = 0;
  return ok();
}

void MockProxyTunnel::drop() {
  std::lock_guard lk(mu_);
  dropped_ = true;
  last_ = {};
}

void MockProxyTunnel::setDial(DialFunc dial) {
  std::lock_guard lk(mu_);
  dial_ = std::move(dial);
}

void MockProxyTunnel::setAsyncDial(AsyncDialFunc dial) {
  std::lock_guard lk(mu_);
  asyncDial_ = std::move(dial);
}

Status MockKillSwitch::arm(const Context&, tunnel::Policy policy) {
  std::lock_guard lk(mu_);
  armed_ = true;
  policy_ = std::move(policy);
  return ok();
}

bool MockKillSwitch::armed() { return armed_; }

Status MockKillSwitch::disarm(const Context&) {
  std::lock_guard lk(mu_);
  armed_ = false;
  return ok();
}

tunnel::Policy MockKillSwitch::policy() {
  std::lock_guard lk(mu_);
  return policy_;
}

std::shared_ptr<Mock> NewMock(int64_t latencyMs, std::shared_ptr<const Clock> clock) {
  return std::make_shared<Mock>(latencyMs, std::move(clock));
}

std::shared_ptr<MockProxyTunnel> NewMockProxyTunnel(std::shared_ptr<net::Loops> loops, std::shared_ptr<const Clock> clock) {
  return std::make_shared<MockProxyTunnel>(loops ? std::move(loops) : std::make_shared<net::Loops>(1), std::move(clock));
}

}  // namespace tormel::tunnel
