// The last session as the API asks for it: its receipt, its verification view and the export of both.
#include <unistd.h>

#include "base/timefmt.h"
#include "engine/engine.h"
#include "engine/export.h"

namespace tormel::engine {

Result<ReceiptView> Engine::receipt(const Context& ctx) {
  auto k = last_.known();
  // Without a kept verification there is no session to show, and the service is not asked.
  if (!k.verif) return fail(apiErr(404, "no_session"));
  auto r = o_.backend->receipt(ctx, k.last.id);
  if (!r) return fail(guard(r.error()));
  return receiptView(k.last, *r);
}

// Nullopt means only that no session is known. When the service fails, the view still comes back:
// the errors go into the checks and the receipt stays unset.
std::optional<Verification> Engine::verification(const Context& ctx) {
  auto k = last_.known();
  if (!k.verif) return std::nullopt;
  // Read before the service calls, because guard below may sign out and so change the status.
  const bool live = pub_.read([](const State& s) { return s.status == kConnected || s.status == kOffline; });

  auto registry = o_.backend->versions(ctx);
  std::vector<Check> checks =
      gatewayChecks(k.verif->att, registry ? Error() : registry.error(),
                    registry ? *registry : std::vector<backend::RegistryVersion>{});
  // Only the presence of the report is tested here: an empty one gives "missing", any other
  // "unchecked".
  checks.push_back(Check{"attestationReport", k.verif->att.report.empty() ? "missing" : "unchecked"});

  auto r = o_.backend->receipt(ctx, k.last.id);
  // Called for its effect, a local sign-out on an unauthorized answer; the error itself goes to
  // receiptChecks.
  if (!r) guard(r.error());
  std::optional<backend::Receipt> rec;
  if (r) rec = *r;
  auto more = receiptChecks(rec, r ? Error() : r.error(), o_.identity->signPublic());
  checks.insert(checks.end(), more.begin(), more.end());

  Verification v;
  v.checkedAt = unixMillis(clock_->wallNow());
  v.gateway = k.verif->gateway;
  v.sessionId = k.last.id;
  v.live = live;
  v.checks = std::move(checks);
  if (rec) v.receipt = receiptView(k.last, *rec);
  v.siteUrl = o_.siteURL;
  v.att = k.verif->att;
  return v;
}

Result<std::string> Engine::exportReceipt(const Context& ctx, const std::string& path, const ExportCaller& caller) {
  auto view = verification(ctx);
  if (!view) return fail(apiErr(404, "no_session"));
  // Unlike the view, an export needs the receipt: with a session but no receipt the answer is 502,
  // not 404.
  if (!view->receipt) return fail(apiErr(502, "receipt_unavailable"));
  // One reading of the clock serves both the document and its path.
  const SysTime now = clock_->wallNow();
  json::Writer w(json::Writer::Options{.escapeHtml = true, .indent = 2});
  w.value(receiptExport(*view, now, o_.identity->signPublic()));
  if (w.failed()) return fail("reçu : encodage impossible");
  auto target = exportPath(path, o_.mock ? o_.dir : "", now);
  if (!target) return fail(target.error());
  // Root writes where a caller chose only for the user who asks: any local user may hold the token.
  std::optional<uid_t> forUser;
  if (!path.empty() && ::geteuid() == 0) {
    // A missing caller function and one that cannot name the user end alike, in a refusal before
    // anything is written.
    forUser = caller ? caller() : std::nullopt;
    if (!forUser) return fail(apiErr(400, "invalid_path"));
  }
  if (auto st = writeExport(*target, w.take() + "\n", forUser); !st) return fail(st.error());
  return *target;
}

}  // namespace tormel::engine
