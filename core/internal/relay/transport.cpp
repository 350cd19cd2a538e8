/*
 * One mutex guards the running flag and both totals, so a counter read that also advances them
 * cannot interleave with start() or stop().
 */
#include "relay/transport.h"

namespace tormel::relay {

Counters StubTransport::counters() {
  std::lock_guard lk(mu_);
  if (simulate && running_) {
    up_ += stepUp;
    down_ += stepDown;
  }
  return {up_, down_};
}

Status StubTransport::start() {
  std::lock_guard lk(mu_);
  running_ = true;
  return ok();
}

void StubTransport::stop() {
  std::lock_guard lk(mu_);
  running_ = false;
}

bool StubTransport::running() const {
  std::lock_guard lk(mu_);
  return running_;
}

}  // namespace tormel::relay
