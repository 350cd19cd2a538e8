/*
 * Records calls under one mutex: a refused apply leaves state and counts untouched, and a restore
 * is counted only if it finds the active flag set.
 */
#include "sysproxy/sysproxy.h"

namespace tormel::sysproxy {

Status Mock::apply(const std::string& host, int64_t port) {
  std::lock_guard lk(mu_);
  if (err_) return fail(err_);
  active_ = true;
  host_ = host;
  port_ = port;
  ++applies_;
  return ok();
}

Status Mock::restore() {
  std::lock_guard lk(mu_);
  if (active_) ++restores_;
  active_ = false;
  return ok();
}

Status Mock::restoreStale() {
  std::lock_guard lk(mu_);
  ++stale_;
  return ok();
}

void Mock::setErr(Error err) {
  std::lock_guard lk(mu_);
  err_ = std::move(err);
}

}  // namespace tormel::sysproxy
