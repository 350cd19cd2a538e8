// Sign-in with the service, this device's registration, sign-out and the account requests (the country
// list among them). Three things stay consistent here: the stored sign-in, the token the service client
// holds, and the state.
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "base/log.h"
#include "engine/engine.h"

namespace tormel::engine {

std::string Engine::deviceName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "Cet appareil";
  return buf;
}

Status Engine::requestCode(const Context& ctx, const std::string& email, const std::string& lang) {
  if (email.empty()) return fail(apiErr(400, "invalid_email"));
  return o_.backend->requestCode(ctx, email, lang);
}

Status Engine::verify(const Context& ctx, const std::string& email, const std::string& code) {
  // Whole, against every other sign-in and sign-out: a registration made in between would be cleared
  // with the sign-in it did not belong to, and its slot lost at the service.
  std::lock_guard sign(signMu_);
  auto v = o_.backend->verify(ctx, email, code, deviceName());
  if (!v) return fail(v.error());
  if (v->token.empty()) return fail(apiErr(502, "no_token"));

  // The sign-in changes the stored session and device under every other operation: a connect meanwhile
  // would reserve a session for a device that is being replaced.
  std::lock_guard op(opMu_);
  if (auto st = accepting(); !st) return st;
  const std::string status = snapshot().status;
  if (status == kPreparing || status == kConnected || status == kOffline || status == kBlocked)
    disconnectLocked(ctx);

  auto stored = o_.session->get();
  o_.backend->setToken(v->token);
  std::string deviceID = stored.deviceID;
  if (stored.email != email) {
    deviceID.clear();
    last_.forget();
  }
  if (auto st = o_.session->set(v->token, email, deviceID); !st) {
    // The client goes back to the stored token, so it never holds a sign-in that was not kept.
    o_.backend->setToken(stored.token);
    return st;
  }

  if (auto st = ensureDevice(ctx); !st) {
    (void)o_.backend->logout(ctx);
    // The stored sign-in is gone: the same end as a local sign-out.
    signOutLocked();
    return st;
  }

  auto session = o_.session->get();
  backend::User user = std::move(v->user);
  if (auto me = o_.backend->me(ctx)) user = std::move(*me);
  update([&](State& s) {
    s.status = kDisconnected;
    s.user = share(std::move(user));
    s.deviceId = session.deviceID;
    s.error = nullptr;
  });
  startRelaySync();
  return {};
}

Status Engine::ensureDevice(const Context& ctx) {
  auto s = o_.session->get();
  if (!s.deviceID.empty()) {
    auto list = o_.backend->devices(ctx);
    // Without the list the stored id is trusted: registering again would waste a device slot.
    if (!list) return {};
    if (std::ranges::any_of(*list, [&](const backend::Device& d) { return d.id == s.deviceID; })) return {};
  }
  backend::DeviceRegistration reg{
      .name = deviceName(),
      .platform = "macos",
      .publicKey = o_.identity->WireGuardPublicBase64(),
      .signingKey = o_.identity->SigningPublicBase64(),
  };
  auto id = o_.backend->registerDevice(ctx, reg);
  if (!id) return fail(id.error());
  auto st = o_.session->set(s.token, s.email, *id);
  // A registration that is not stored would never be used again: its slot goes back at once.
  if (!st) (void)o_.backend->deleteDevice(ctx, *id);
  return st;
}

Status Engine::logout(const Context& ctx) {
  std::lock_guard sign(signMu_);
  auto s = o_.session->get();
  {
    std::lock_guard op(opMu_);
    flow_.stop();
    (void)flow_.teardown(ctx);
  }
  if (!s.deviceID.empty()) (void)o_.backend->deleteDevice(ctx, s.deviceID);
  (void)o_.backend->logout(ctx);
  signOutLocal();
  return {};
}

void Engine::signOutLocal(bool fromFlow) {
  // One at a time with connect, cancel and disconnect; the flow's own task cannot take that lock,
  // since their holders wait for the flow to end.
  std::unique_lock op(opMu_, std::defer_lock);
  if (!fromFlow) op.lock();
  signOutLocked();
}

void Engine::signOutLocked() {
  // On the flow's own task this cancels it without waiting for itself.
  flow_.stop();
  flow_.release();
  // Disarming and the signed-out state are one kill-switch decision (see disconnectLocked).
  (void)ks_.disarm(bg_, [&] {
    if (auto st = o_.session->clear(); !st) logf("session : %v", st.error());
    o_.backend->setToken("");
    last_.forget();
    update([&](State& s) {
      s = State{};
      s.status = kSignedOut;
      s.mock = o_.mock;
      if (o_.publicIP) s.publicIp = share(*o_.publicIP);
    });
  });
  // Outside the kill-switch lock, which the relay's hook takes; signed out by now, so the hook
  // re-arms nothing.
  relay_->configure(false, "", 0);
}

Error Engine::guard(const Error& err) {
  if (err && backend::IsUnauthorized(err)) signOutLocal();
  return err;
}

Result<Account> Engine::account(const Context& ctx) {
  auto me = o_.backend->me(ctx);
  if (!me) return fail(guard(me.error()));
  auto devices = o_.backend->devices(ctx);
  if (!devices) return fail(guard(devices.error()));
  auto plans = o_.backend->plans(ctx);
  if (!plans) return fail(guard(plans.error()));
  update([&](State& s) { s.user = share(*me); });
  return Account{std::move(*me), std::move(*devices), std::move(*plans)};
}

Result<std::string> Engine::checkout(const Context& ctx, const std::string& plan) {
  auto url = o_.backend->checkout(ctx, plan);
  if (!url) return fail(guard(url.error()));
  return url;
}

Result<std::string> Engine::portal(const Context& ctx) {
  auto url = o_.backend->portal(ctx);
  if (!url) return fail(guard(url.error()));
  return url;
}

Result<int64_t> Engine::redeem(const Context& ctx, const std::string& reward) {
  auto balance = o_.backend->redeem(ctx, reward);
  if (!balance) return fail(guard(balance.error()));
  if (auto me = o_.backend->me(ctx)) update([&](State& s) { s.user = share(std::move(*me)); });
  relay_->kick();  // the new balance shows in the relay view at once
  return balance;
}

Result<std::vector<CountryInfo>> Engine::countries(const Context& ctx) {
  auto list = countries_.list(ctx);
  if (!list) return fail(guard(list.error()));
  std::vector<CountryInfo> out;
  out.reserve((*list)->size());
  for (const auto& c : **list) out.push_back(toCountry(c));
  return out;
}

Result<settings::Settings> Engine::patchSettings(std::string_view raw) {
  auto after = o_.settings->patch(raw);
  if (!after) return after;
  // From the preference as the store holds it after every change so far, never from a value read
  // before: two changes at once leave the kill switch as the last one stored says. A change that
  // does not name the preference cannot have moved it, and need not wait for a decision in progress.
  auto patch = json::parse(raw);
  if (patch && patch->find("killSwitch")) ks_.followSetting(bg_);
  update([](State&) {});
  return after;
}

}  // namespace tormel::engine
