// The engine's side of bandwidth sharing: the service's relay status into the relay controller, the
// relay view, the user's settings and pauses, and the facts the controller asks of the engine.
#include <unistd.h>

#include <algorithm>

#include "engine/engine.h"

namespace tormel::engine {

namespace {

// The first number unless it is 0, else the second.
double nonZero(double a, double b) { return a != 0 ? a : b; }

}  // namespace

void Engine::syncRelay(const Context& ctx) {
  auto status = o_.backend->relay(ctx);
  if (!status) return;  // the controller stays as it was
  relay_->configure(status->enabled, o_.session->get().deviceID, status->capGb);
}

void Engine::startRelaySync() {
  tasks_.spawn("relais", [this] { syncRelay(bg_); });
}

RelayView Engine::relayView(const Context& ctx) {
  auto snap = relay_->snapshot();
  backend::RelayStatus status = snap.last;
  if (auto now = o_.backend->relay(ctx)) status = *now;
  return RelayView{
      .enabled = status.enabled || snap.enabled,
      .serving = snap.serving,
      .capGb = nonZero(status.capGb, snap.capGb),
      .todayGb = status.todayGb,
      .peers = status.peers,
      .signedToday = status.signedToday,
      .credits = status.credits,
      .creditsToday = status.creditsToday,
      .networkKind = snap.network.kind,
      .networkName = snap.network.name,
      .pausedUntil = snap.pausedUntil,
      .reason = snap.reason,
  };
}

Status Engine::setRelay(const Context& ctx, const RelayUpdate& u) {
  const double capGb = u.capGb <= 0 ? 5 : u.capGb;
  const std::string deviceID = o_.session->get().deviceID;
  backend::RelayUpdate req{.enabled = u.enabled, .capGb = capGb, .deviceID = deviceID, .consent = u.consent};
  if (auto st = o_.backend->setRelay(ctx, req); !st) return fail(guard(st.error()));
  relay_->configure(u.enabled, deviceID, capGb);
  return {};
}

void Engine::pauseRelay(Duration d) {
  if (d <= Duration(0)) {
    relay_->resume();
    return;
  }
  relay_->pause(std::min(d, kMaxPause));
}

std::string Engine::relayCountry(const Context& ctx) {
  auto list = countries_.list(ctx);
  if (!list) return "";
  const std::string tz = relay::LocalTimezone();
  if (tz.empty()) return "";
  return relay::CountryForTimezone(tz, **list);
}

std::pair<std::string, std::string> Engine::relayBypass() {
  auto snap = relay_->snapshot();
  if (!snap.serving || snap.network.interface.empty()) return {};
  return {snap.network.interface, std::to_string(::getuid())};
}

}  // namespace tormel::engine
