// The connect flow: one request to connect becomes one background task that makes the first attempt
// and then watches the connection.
#include "attest/attest.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "engine/engine.h"
#include "engine/ticker.h"

namespace tormel::engine {

namespace {

// The flow whose task is the current thread, if any.
thread_local const void* currentFlow = nullptr;

struct ModeReplaced {
  std::string from, to;
};
constexpr auto wireFields(json::Of<ModeReplaced>) {
  return std::tuple{json::field("from", &ModeReplaced::from), json::field("to", &ModeReplaced::to)};
}

struct Connected {
  CountryInfo country;
  backend::Exit exit;
};
constexpr auto wireFields(json::Of<Connected>) {
  return std::tuple{json::field("country", &Connected::country), json::field("exit", &Connected::exit)};
}

struct ProvisionFailed {
  CountryInfo country;
};
constexpr auto wireFields(json::Of<ProvisionFailed>) {
  return std::tuple{json::field("country", &ProvisionFailed::country)};
}

std::vector<backend::Step> defaultSteps() {
  return {{"reserved", "active"}, {"starting", "todo"}, {"verifying", "todo"}, {"encrypting", "todo"}};
}

Error refusal(int status, const char* code) { return backend::apiError(status, code, code); }

}  // namespace

Error codedError(std::string code, const Error& err) {
  auto p = std::make_shared<CodedError>();
  p->code = std::move(code);
  return Error(err.text(), std::shared_ptr<const ErrorPayload>(std::move(p)), err);
}

Result<tunnel::Key> decodeKey(std::string_view text) {
  auto raw = base64Decode(text);
  if (!raw || raw->size() != 32) return fail("clé publique de la passerelle invalide");
  tunnel::Key k;
  std::copy(raw->begin(), raw->end(), k.begin());
  crypto::wipe(*raw);
  return k;
}

std::vector<std::string> buildRoute(const Ref<PublicIP>& publicIp, const GatewayInfo& gw, const backend::Exit& exit) {
  std::vector<std::string> route;
  if (publicIp && !publicIp->city.empty()) route.push_back(publicIp->city);
  route.push_back(gw.city);
  if (!exit.city.empty() && exit.city != gw.city) route.push_back(exit.city);
  return route;
}

void Engine::resetConnection(State& s) {
  s.mode.clear();
  s.proxy = nullptr;
  s.replaced.clear();
  s.sessionId.clear();
  s.country = nullptr;
  s.gateway = nullptr;
  s.exit = nullptr;
  s.route = nullptr;
  s.connectedAt = 0;
  s.stats = Stats{};
  s.preparing = nullptr;
  s.blocked = nullptr;
  s.offline = nullptr;
  s.switchInfo = nullptr;
  s.error = nullptr;
}

Status Engine::connectMode(const std::string& country, const std::string& modeIn) {
  const std::string mode = modeIn.empty() ? "vpn" : modeIn;
  if (mode != "vpn" && mode != "proxy") return fail(refusal(400, "invalid_mode"));

  // One connect, cancel, disconnect, sign-in or sign-out at a time: two requests can never leave two
  // flows, and none starts once the shut-down has begun.
  std::lock_guard op(opMu_);
  if (auto st = accepting(); !st) return st;
  State snap = snapshot();
  if (!snap.user || snap.status == kSignedOut) return fail(refusal(401, "unauthorized"));
  if (country.empty()) return fail(refusal(400, "country_required"));
  Driver* driver = driverFor(mode);
  if (!driver) return fail(refusal(501, "proxy_unsupported"));

  const bool active = snap.status == kConnected || snap.status == kPreparing || snap.status == kOffline ||
                      snap.status == kBlocked;
  std::string replaced = active && !snap.mode.empty() && snap.mode != mode ? snap.mode : "";

  stopFlow();
  // What the new mode keeps of its own earlier sessions stays (a proxy-mode local proxy is reused);
  // every other mode puts back what it holds.
  logProxyRestore(teardown(bg_, driver));
  // A mode without the kill switch opens it now; one with it keeps a blocked or preparing switch
  // until its own attempt arms it.
  if (!driver->usesKillSwitch() || snap.status == kConnected || snap.status == kOffline) (void)ks_.disarm(bg_);

  {
    std::lock_guard lk(flowMu_);
    replaced_ = replaced;
  }
  if (!replaced.empty()) emit("mode_replaced", ModeReplaced{replaced, mode});

  auto [ctx, cancel] = withCancel(bg_);
  auto done = std::make_shared<FlowDone>();
  std::tie(done->ended, done->close) = withCancel(Context::background());
  {
    std::lock_guard lk(flowMu_);
    flow_ = FlowCtl{cancel, done};
  }
  FlowArgs args{country, mode, o_.session->get().deviceID, driver};
  tasks_.spawn("connexion", [this, ctx = ctx, args = std::move(args), done] {
    currentFlow = done.get();
    run(ctx, args);
    currentFlow = nullptr;
    done->close();
  });
  return ok();
}

void Engine::stopFlow() {
  std::optional<FlowCtl> f;
  {
    std::lock_guard lk(flowMu_);
    f.swap(flow_);
  }
  if (!f) return;
  f->cancel();
  if (currentFlow == f->done.get()) return;  // the flow's own task cannot wait for itself
  // Every step of the flow ends on its context or within its own limit, so this wait is bounded.
  f->done->ended.wait();
}

void Engine::run(const Context& ctx, const FlowArgs& f) {
  Attempt a = establish(ctx, f, true);
  if (a.outcome == outcomeConnected)
    monitor(ctx, f);
  else if (a.outcome == outcomeFailed)
    failAttempt(a.err);
}

Engine::Attempt Engine::establish(const Context& ctx, const FlowArgs& f, bool first) {
  const CountryInfo country = lookupCountry(ctx, f.country);
  const Ref<CountryInfo> countryRef = share(country);
  if (first) {
    std::string replaced;
    {
      std::lock_guard lk(flowMu_);
      replaced = std::exchange(replaced_, "");
    }
    const std::string& mode = f.mode;
    if (!pub_.updateWhile(ctx, [&](State& s) {
          resetConnection(s);
          s.status = kPreparing;
          s.mode = mode;
          s.replaced = replaced;
          s.country = countryRef;
          s.preparing = share(Preparing{country, defaultSteps(), 0, false, {}});
        }))
      return {outcomeCancelled, {}};
  }

  auto cancelledOr = [&](const Error& err) {
    return ctx.done() ? Attempt{outcomeCancelled, {}} : Attempt{outcomeFailed, err};
  };

  auto conn = o_.backend->connect(ctx, f.deviceID, f.country, f.mode);
  if (!conn) return cancelledOr(conn.error());
  pub_.quietly([&](State& s) { s.sessionId = conn->sessionID; });

  if (conn->status == "provisioning") {
    Provisioned p = awaitProvisioning(ctx, *conn, country);
    if (!p.ready) return p.attempt;
  }

  auto registry = o_.backend->versions(ctx);
  if (!registry) {
    if (ctx.done()) return {outcomeCancelled, {}};
    return block(ctx, f, "registry_unreachable", *conn);
  }
  auto entry = attest::verify(conn->gateway.attestation, *registry);
  if (!entry) return block(ctx, f, attest::reason(entry.error()), *conn);

  auto built = buildConfig(*conn);
  if (!built) return {outcomeFailed, built.error()};

  auto proxy = f.driver->up(ctx, std::move(built->config), built->endpoint, first);
  if (!proxy) return cancelledOr(proxy.error());

  const backend::Gateway& g = conn->gateway;
  GatewayInfo gw{.id = g.id,
                 .city = g.city,
                 .version = entry->version,
                 .measurement = g.attestation.measurement,
                 .publishedAt = entry->publishedAt,
                 .sourceUrl = entry->sourceURL,
                 .attested = !g.attestation.report.empty()};
  const int64_t now = unixMillis(clock_->wallNow());
  last_.remember(Verification{.checkedAt = now, .gateway = gw, .sessionId = conn->sessionID, .att = g.attestation},
                 LastSession{conn->sessionID, now, conn->exit});
  o_.settings->addRecent(f.country);

  const Ref<GatewayInfo> gwRef = share(gw);
  const Ref<backend::Exit> exitRef = share(conn->exit);
  // A flow stopped meanwhile shows nothing: whoever stopped it sets the state.
  if (!pub_.updateWhile(ctx, [&](State& s) {
        s.status = kConnected;
        s.mode = f.mode;
        s.proxy = *proxy;
        s.country = countryRef;
        s.gateway = gwRef;
        s.exit = exitRef;
        s.route = share(buildRoute(s.publicIp, gw, conn->exit));
        s.connectedAt = now;
        s.preparing = nullptr;
        s.blocked = nullptr;
        s.offline = nullptr;
        s.switchInfo = nullptr;
        s.error = nullptr;
      }))
    return {outcomeCancelled, {}};
  emit("connected", Connected{country, conn->exit});
  startReceiptSigning(conn->sessionID);
  return {outcomeConnected, {}};
}

Engine::Provisioned Engine::awaitProvisioning(const Context& ctx, backend::Connection& conn,
                                              const CountryInfo& country) {
  Ticker poll(*clock_, o_.timing.provisionPoll);
  for (;;) {
    auto p = o_.backend->connectStatus(ctx, conn.sessionID);
    if (!p) return {false, ctx.done() ? Attempt{outcomeCancelled, {}} : Attempt{outcomeFailed, p.error()}};

    if (p->status == "ready") {
      backend::Gateway gw = p->gateway ? *p->gateway : conn.gateway;
      if (!gw.endpoint.empty() && !gw.publicKey.empty()) {
        conn.gateway = std::move(gw);
        if (p->tunnel) conn.tunnel = *p->tunnel;
        if (p->exit) conn.exit = *p->exit;
        return {true, {outcomeConnected, {}}};
      }
    } else if (p->status == "failed") {
      std::vector<CountryInfo> alternatives;
      for (const auto& code : p->alternatives) alternatives.push_back(lookupCountry(ctx, code));
      update([&](State& s) { s.preparing = share(Preparing{country, p->steps, 0, true, alternatives}); });
      pub_.quietly([](State& s) { s.sessionId.clear(); });
      auto [cctx, cancel] = cleanupContext();
      (void)o_.backend->disconnect(cctx, conn.sessionID);
      cancel();
      emit("provision_failed", ProvisionFailed{country});
      return {false, {outcomeProvisionFailed, {}}};
    }

    std::vector<backend::Step> steps =
        p->steps && !p->steps->empty() ? *p->steps : defaultSteps();
    update([&](State& s) { s.preparing = share(Preparing{country, steps, p->etaSeconds, false, {}}); });
    if (!poll.wait(ctx)) return {false, {outcomeCancelled, {}}};
  }
}

Engine::Attempt Engine::block(const Context&, const FlowArgs& f, const std::string& reason,
                              const backend::Connection& conn) {
  {
    auto [cctx, cancel] = cleanupContext();
    (void)o_.backend->reject(cctx, conn.sessionID, reason);
    cancel();
  }
  tunnelsDown();
  // Only the service (and the relay's bypass) stays reachable.
  if (f.driver->usesKillSwitch()) ks_.arm(bg_, {}, "");

  const Blocked b{conn.gateway.id, conn.gateway.city, conn.gateway.attestation.measurement,
                  conn.gateway.attestation.version, reason};
  const Ref<Blocked> ref = share(b);
  update([&](State& s) {
    s.status = kBlocked;
    s.blocked = ref;
    s.sessionId.clear();
    s.preparing = nullptr;
    s.offline = nullptr;
    s.gateway = nullptr;
    s.exit = nullptr;
    s.route = nullptr;
    s.connectedAt = 0;
  });
  emit("verification_failed", b);
  return {outcomeBlocked, {}};
}

Result<Engine::Built> Engine::buildConfig(const backend::Connection& conn) {
  const backend::Gateway& g = conn.gateway;
  auto key = decodeKey(g.publicKey);
  if (!key) return fail(key.error());
  auto hp = net::splitHostPort(g.endpoint);
  if (!hp) return fail(wrap(hp.error(), "point d'accès invalide"));
  auto ip = net::IPAddr::parse(hp->host);
  if (!ip) return fail(wrap(ip.error(), "point d'accès invalide"));

  const auto prefs = o_.settings->current();
  Built b;
  tunnel::Config& c = b.config;
  std::copy(o_.identity->wgPrivate().begin(), o_.identity->wgPrivate().end(), c.privateKey.begin());
  c.peerPublicKey = *key;
  c.endpoint = g.endpoint;
  c.address = conn.tunnel.address;
  c.dns = conn.tunnel.dns.value_or(std::vector<std::string>{});
  if (conn.tunnel.allowedIPs && !conn.tunnel.allowedIPs->empty())
    c.allowedIPs = *conn.tunnel.allowedIPs;
  else
    c.allowedIPs = {"0.0.0.0/0", "::/0"};
  c.mtu = 0;
  c.blockIPv6 = prefs->blockIPv6;
  c.dnsProtection = prefs->dnsProtection;
  b.endpoint = *ip;
  return b;
}

void Engine::failAttempt(const Error& err) {
  logProxyRestore(teardown(bg_));
  (void)ks_.disarm(bg_);

  ErrInfo info{"connect_failed", err.text()};
  if (const auto* api = backend::findAPIError(err); api && !api->code.empty())
    info.code = api->code;
  else if (const auto* coded = err.find<CodedError>(); coded && !coded->code.empty())
    info.code = coded->code;

  if (backend::IsUnauthorized(err)) {
    signOutLocal(true);
    return;
  }
  const Ref<ErrInfo> ref = share(info);
  update([&](State& s) {
    resetConnection(s);
    s.status = kDisconnected;
    s.error = ref;
  });
  emit("error", info);
}

}  // namespace tormel::engine
