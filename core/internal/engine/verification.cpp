#include "engine/verification.h"

#include <cctype>

#include "anchor/anchor.h"
#include "attest/attest.h"
#include "base/timefmt.h"
#include "engine/engine.h"
#include "receipt/receipt.h"

namespace tormel::engine {

namespace {

Check check(std::string key, std::string state) { return Check{std::move(key), std::move(state)}; }

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace




std::vector<Check> gatewayChecks(const backend::Attestation& att, const Error& registryErr,
                                 const std::vector<backend::RegistryVersion>& registry) {
  if (registryErr) return {check("registryVersion", "unavailable"), check("measurement", "unavailable")};
  bool measured = static_cast<bool>(attest::verify(att, registry));
  bool versioned = false;
  if (!att.version.empty()) {
    for (const auto& entry : registry)
      if (entry.version == att.version) versioned = true;
  } else {
    versioned = measured;
  }
  return {check("registryVersion", versioned ? "ok" : "fail"), check("measurement", measured ? "ok" : "fail")};
}

std::vector<Check> receiptChecks(const std::optional<backend::Receipt>& receipt, const Error& receiptErr,
                                 std::span<const uint8_t> devicePublicKey) {
  if (receiptErr || !receipt) {
    return {check("receiptHash", "unavailable"), check("deviceSignature", "unavailable"),
            check("registrySignature", "unavailable"), check("anchor", "unavailable")};
  }
  const backend::Receipt& r = *receipt;
  std::vector<Check> out;
  bool hashOk = !r.canonical.empty() && anchor::sha256Hex({r.canonical}) == lower(r.hash);
  out.push_back(check("receiptHash", hashOk ? "ok" : "fail"));

  if (r.signatures.device.empty())
    out.push_back(check("deviceSignature", "pending"));
  else
    out.push_back(check("deviceSignature",
                        receipt::verify(devicePublicKey, r.canonical, r.signatures.device) ? "ok" : "fail"));

  if (r.signatures.exit.empty())
    out.push_back(check("registrySignature", "pending"));
  else
    out.push_back(check("registrySignature",
                        anchor::verifySignature(r.registryKey, r.canonical, r.signatures.exit) ? "ok" : "fail"));

  if (!r.anchor) {
    out.push_back(check("anchor", "pending"));
  } else {
    const backend::Anchor& a = *r.anchor;
    Check c{"anchor", "", a.block, a.at};
    if (a.leaf.empty() || a.signature.empty() || a.root.empty() || r.registryKey.empty()) {
      c.state = "unavailable";
    } else {
      auto res = anchor::verify(a.leaf, a.proof.value_or(std::vector<anchor::Step>{}), a.root, a.signature,
                                r.registryKey);
      c.state = res.valid() ? "ok" : "fail";
    }
    out.push_back(std::move(c));
  }
  return out;
}

ReceiptView receiptView(const LastSession& last, const backend::Receipt& r) {
  return ReceiptView{.sessionId = last.id,
                     .openedAt = last.openedAt,
                     .exit = last.exit,
                     .hash = r.hash,
                     .canonical = r.canonical,
                     .signedByDevice = !r.signatures.device.empty(),
                     .signedByExit = !r.signatures.exit.empty(),
                     .signatures = r.signatures,
                     .registryKey = r.registryKey,
                     .anchor = r.anchor};
}

Engine::Known Engine::lastKnown() {
  auto k = last_.known();
  if (!k.verif) return Known{};
  const bool live = pub_.read([](const State& s) { return s.status == kConnected || s.status == kOffline; });
  return Known{std::move(k.verif), std::move(k.last), live};
}

Result<ReceiptView> Engine::receipt(const Context& ctx) {
  Known k = lastKnown();
  if (!k.verif) return fail(apiErr(404, "no_session"));
  auto r = o_.backend->receipt(ctx, k.last.id);
  if (!r) return fail(guard(r.error()));
  return receiptView(k.last, *r);
}

std::optional<Verification> Engine::verification(const Context& ctx) {
  Known k = lastKnown();
  if (!k.verif) return std::nullopt;

  auto registry = o_.backend->versions(ctx);
  std::vector<Check> checks =
      gatewayChecks(k.verif->att, registry ? Error() : registry.error(),
                    registry ? *registry : std::vector<backend::RegistryVersion>{});
  checks.push_back(check("attestationReport", k.verif->att.report.empty() ? "missing" : "unchecked"));

  auto r = o_.backend->receipt(ctx, k.last.id);
  if (!r) guard(r.error());
  std::optional<backend::Receipt> rec;
  if (r) rec = *r;
  auto more = receiptChecks(rec, r ? Error() : r.error(), o_.identity->signPublic());
  checks.insert(checks.end(), more.begin(), more.end());

  Verification v;
  v.checkedAt = unixMillis(clock_->wallNow());
  v.gateway = k.verif->gateway;
  v.sessionId = k.last.id;
  v.live = k.live;
  v.checks = std::move(checks);
  if (rec) v.receipt = receiptView(k.last, *rec);
  v.siteUrl = o_.siteURL;
  v.att = k.verif->att;
  return v;
}

}  // namespace tormel::engine
