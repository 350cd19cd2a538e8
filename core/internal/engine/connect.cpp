// The connect flow's first attempt: one request to connect becomes one background task that reserves a
// gateway, checks it, brings the mode's tunnel up and shows the connection, or shows why it could not.
#include "attest/attest.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "engine/flow.h"
#include "engine/ticker.h"

namespace tormel::engine {

namespace {

// The flow whose task is the current thread, if any.
thread_local const void* currentFlow = nullptr;

// Payload of the "mode_replaced" event, which start() emits only when a connection in another mode
// is being given up.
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

// Payload of the "provision_failed" event. It carries the country alone; the alternatives travel
// in the state's Preparing record.
struct ProvisionFailed {
  CountryInfo country;
};
constexpr auto wireFields(json::Of<ProvisionFailed>) {
  return std::tuple{json::field("country", &ProvisionFailed::country)};
}

// The steps shown until the service sends its own: the first is already "active", because a
// reservation is the first thing asked for.
std::vector<backend::Step> defaultSteps() {
  return {{"reserved", "active"}, {"starting", "todo"}, {"verifying", "todo"}, {"encrypting", "todo"}};
}

}  // namespace

// Takes base64 text that must decode to exactly 32 bytes (44 characters with padding). The size
// check also keeps the copy within the key, and bad base64 and a wrong length give the same error.
Result<tunnel::Key> decodeKey(std::string_view text) {
  auto raw = base64Decode(text);
  if (!raw || raw->size() != 32) return fail("clé publique de la passerelle invalide");
  tunnel::Key k;
  std::copy(raw->begin(), raw->end(), k.begin());
  crypto::wipe(*raw);
  return k;
}

// Lists the cities in the order traffic passes them, leaving out the exit when it is in the
// gateway's city: Lyon, gateway Paris, exit Paris gives Lyon, Paris. Without a known public IP or
// city, the list begins at the gateway.
std::vector<std::string> buildRoute(const Ref<PublicIP>& publicIp, const GatewayInfo& gw, const backend::Exit& exit) {
  std::vector<std::string> route;
  if (publicIp && !publicIp->city.empty()) route.push_back(publicIp->city);
  route.push_back(gw.city);
  if (!exit.city.empty() && exit.city != gw.city) route.push_back(exit.city);
  return route;
}

// Clears what belongs to one connection but not the status, so each caller sets that itself. It
// also empties sessionId and error: save the first beforehand and set the second afterwards.
void ConnectFlow::resetConnection(State& s) {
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

ConnectFlow::ConnectFlow(Parts p)
    : service_(std::move(p.service)),
      settings_(std::move(p.settings)),
      identity_(std::move(p.identity)),
      timing_(p.timing),
      clock_(std::move(p.clock)),
      pub_(p.pub),
      ks_(p.killSwitch),
      last_(p.last),
      countries_(p.countries),
      modes_(p.modes),
      tasks_(p.tasks),
      bg_(std::move(p.bg)),
      signOut_(std::move(p.signOut)) {}

// Replaces whatever flow is running. The old task is stopped and waited for first, so its writes
// cannot land on top of the new state. snap is the state as the caller saw it before the change,
// and driver must outlive the task, which keeps only the pointer.
void ConnectFlow::start(const std::string& country, const std::string& mode, Driver* driver,
                        const std::string& deviceID, const State& snap) {
  const bool active = snap.status == kConnected || snap.status == kPreparing || snap.status == kOffline ||
                      snap.status == kBlocked;
  // Connected in mode A and asked for B, this is A; asked for A again, or with no active
  // connection, it is empty and no event is sent.
  std::string replaced = active && !snap.mode.empty() && snap.mode != mode ? snap.mode : "";

  stop();
  // The new connection shows at once, before the old session ends: no reader ever sees the old
  // connection without its session. Its country is the list's record as last fetched; the first
  // attempt shows the service's record of now.
  if (!replaced.empty()) emit("mode_replaced", ModeReplaced{replaced, mode});
  const CountryInfo shown = countries_.cached(country);
  std::string ended;
  update([&](State& s) {
    // Taken out before resetConnection() empties it; the session is then ended outside the update.
    ended = std::move(s.sessionId);
    resetConnection(s);
    s.status = kPreparing;
    s.mode = mode;
    s.replaced = replaced;
    s.country = share(shown);
    s.preparing = share(Preparing{shown, defaultSteps(), 0, false, {}});
  });
  // What the new mode keeps of its own earlier sessions stays (a proxy-mode local proxy is reused);
  // every other mode puts back what it holds.
  endSession(ended);
  logProxyRestore(modes_.release(driver));
  ks_.starting(bg_, driver->guarded(), snap.status == kConnected || snap.status == kOffline);

  auto [ctx, cancel] = withCancel(bg_);
  auto done = std::make_shared<FlowDone>();
  // This context marks the end of the task, not a request to end it. It hangs off the background
  // context so that cancelling the flow does not release stop() before run() has returned.
  std::tie(done->ended, done->close) = withCancel(Context::background());
  {
    std::lock_guard lk(flowMu_);
    flow_ = FlowCtl{cancel, done};
  }
  FlowArgs args{country, mode, deviceID, driver};
  tasks_.spawn("connexion", [this, ctx = ctx, args = std::move(args), done] {
    currentFlow = done.get();
    run(ctx, args);
    currentFlow = nullptr;
    done->close();
  });
}

// Cancels the current flow and waits until its task has ended; with no flow it does nothing. The
// flow is taken out under the lock, but the wait comes after the lock is released.
void ConnectFlow::stop() {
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

// Only two outcomes need more work here. A blocked or failed reservation has already shown its own
// state, and a cancelled flow leaves the state to whoever stopped it.
void ConnectFlow::run(const Context& ctx, const FlowArgs& f) {
  Attempt a = establish(ctx, f, true);
  if (a.outcome == outcomeConnected)
    monitor(ctx, f);
  else if (a.outcome == outcomeFailed)
    failAttempt(a.err);
}

// One attempt, in a fixed order: reserve, wait for provisioning, fetch the registry, verify the
// attestation, and only then build the configuration and bring the tunnel up. No tunnel is started
// towards a gateway that did not pass verification.
ConnectFlow::Attempt ConnectFlow::establish(const Context& ctx, const FlowArgs& f, bool first) {
  const CountryInfo country = countries_.lookup(ctx, f.country);
  const Ref<CountryInfo> countryRef = share(country);
  if (first && !pub_.updateWhile(ctx, [&](State& s) {
        s.country = countryRef;
        s.preparing = share(Preparing{country, defaultSteps(), 0, false, {}});
      }))
    return {outcomeCancelled, {}};

  // An error that arrives once the context is done counts as a cancellation, so stopping a flow
  // does not show up as a failed connection.
  auto cancelledOr = [&](const Error& err) {
    return ctx.done() ? Attempt{outcomeCancelled, {}} : Attempt{outcomeFailed, err};
  };

  auto conn = service_->connect(ctx, f.deviceID, f.country, f.mode);
  if (!conn) return cancelledOr(conn.error());
  // Recorded as soon as it is known: if this flow is replaced before it connects, start() finds
  // the id in the state and ends the session.
  pub_.quietly([&](State& s) { s.sessionId = conn->sessionID; });

  if (conn->status == "provisioning") {
    Provisioned p = awaitProvisioning(ctx, *conn, country);
    if (!p.ready) return p.attempt;
  }

  auto registry = service_->versions(ctx);
  // Without the registry the attestation cannot be checked, so the attempt is blocked rather than
  // continued unverified.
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
  // A single clock reading serves the verification, the last session and connectedAt, so the three
  // agree.
  const int64_t now = unixMillis(clock_->wallNow());
  last_.remember(Verification{.checkedAt = now, .gateway = gw, .sessionId = conn->sessionID, .att = g.attestation},
                 LastSession{conn->sessionID, now, conn->exit});
  settings_->addRecent(f.country);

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
        // Built inside the update because it needs the public IP held in the state at that moment.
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

// Polls until the reservation is ready, fails, or the context ends. When ready it writes the
// gateway, tunnel and exit into conn, so establish() verifies and configures the final gateway;
// otherwise the returned attempt is the one to report.
ConnectFlow::Provisioned ConnectFlow::awaitProvisioning(const Context& ctx, backend::Connection& conn,
                                              const CountryInfo& country) {
  Ticker poll(*clock_, timing_.provisionPoll);
  for (;;) {
    auto p = service_->connectStatus(ctx, conn.sessionID);
    if (!p) return {false, ctx.done() ? Attempt{outcomeCancelled, {}} : Attempt{outcomeFailed, p.error()}};

    if (p->status == "ready") {
      backend::Gateway gw = p->gateway ? *p->gateway : conn.gateway;
      // A "ready" answer still lacking an endpoint or key is not accepted: it falls through to the
      // progress update and another poll.
      if (!gw.endpoint.empty() && !gw.publicKey.empty()) {
        conn.gateway = std::move(gw);
        if (p->tunnel) conn.tunnel = *p->tunnel;
        if (p->exit) conn.exit = *p->exit;
        return {true, {outcomeConnected, {}}};
      }
    } else if (p->status == "failed") {
      std::vector<CountryInfo> alternatives;
      for (const auto& code : p->alternatives) alternatives.push_back(countries_.lookup(ctx, code));
      // The reservation ends here: the failed state shows no session.
      update([&](State& s) {
        s.preparing = share(Preparing{country, p->steps, 0, true, alternatives});
        s.sessionId.clear();
      });
      // A separate context, so that a stop arriving now does not cut the disconnect short.
      auto [cctx, cancel] = cleanupContext();
      (void)service_->disconnect(cctx, conn.sessionID);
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

// Gives up a gateway that was not verified: tells the service why, takes the mode down, informs
// the kill switch, then shows the blocked state. The flow's context is ignored, so these steps run
// to the end even after a stop.
ConnectFlow::Attempt ConnectFlow::block(const Context&, const FlowArgs& f, const std::string& reason,
                              const backend::Connection& conn) {
  {
    auto [cctx, cancel] = cleanupContext();
    (void)service_->reject(cctx, conn.sessionID, reason);
    cancel();
  }
  modes_.down();
  ks_.refused(bg_, f.driver->guarded());

  // The measurement and version are the gateway's own claims, not values confirmed by the
  // registry.
  const Blocked b{conn.gateway.id, conn.gateway.city, conn.gateway.attestation.measurement,
                  conn.gateway.attestation.version, reason};
  const Ref<Blocked> ref = share(b);
  // Unlike resetConnection(), this keeps the mode and country, so the blocked state still says
  // what was asked for.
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

Result<ConnectFlow::Built> ConnectFlow::buildConfig(const backend::Connection& conn) {
  const backend::Gateway& g = conn.gateway;
  auto key = decodeKey(g.publicKey);
  if (!key) return fail(key.error());
  auto hp = net::splitHostPort(g.endpoint);
  if (!hp) return fail(wrap(hp.error(), "point d'accès invalide"));
  auto ip = net::IPAddr::parse(hp->host);
  if (!ip) return fail(wrap(ip.error(), "point d'accès invalide"));

  const auto prefs = settings_->current();
  Built b;
  tunnel::Config& c = b.config;
  std::copy(identity_->wgPrivate().begin(), identity_->wgPrivate().end(), c.privateKey.begin());
  c.peerPublicKey = *key;
  c.endpoint = g.endpoint;
  c.address = conn.tunnel.address;
  c.dns = conn.tunnel.dns.value_or(std::vector<std::string>{});
  // An absent or empty list means all IPv4 and IPv6 traffic goes through the tunnel.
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

// Undoes the attempt before showing the failure, using the long-lived context because the cleanup
// does not belong to the attempt.
void ConnectFlow::failAttempt(const Error& err) {
  logProxyRestore(teardown(bg_));
  (void)ks_.disarm(bg_);

  // The code comes from the service's error if it has one, else from a coded error, else stays
  // "connect_failed"; the text is the whole error's in each case.
  ErrInfo info{"connect_failed", err.text()};
  if (const auto* api = backend::findAPIError(err); api && !api->code.empty())
    info.code = api->code;
  else if (const auto* coded = err.find<CodedError>(); coded && !coded->code.empty())
    info.code = coded->code;

  // A refused identity leads to sign-out in place of an error: nothing more is shown or emitted
  // from here.
  if (backend::IsUnauthorized(err)) {
    signOut_();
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
