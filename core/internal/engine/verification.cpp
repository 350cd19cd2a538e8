// The checks of the verification view and the receipt view.
#include "engine/verification.h"

#include <cctype>

#include "anchor/anchor.h"
#include "attest/attest.h"
#include "base/timefmt.h"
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
  // Without the registry list nothing can be compared, so both checks say unavailable instead of
  // fail.
  if (registryErr) return {check("registryVersion", "unavailable"), check("measurement", "unavailable")};
  bool measured = static_cast<bool>(attest::verify(att, registry));
  bool versioned = false;
  // An announced version is looked up by itself, whatever the measurement: a listed 2.4.0 with an
  // unlisted measurement gives ok, then fail.
  if (!att.version.empty()) {
    for (const auto& entry : registry)
      if (entry.version == att.version) versioned = true;
  } else {
    // With no version announced, the measurement decides both checks, so they come out alike.
    versioned = measured;
  }
  return {check("registryVersion", versioned ? "ok" : "fail"), check("measurement", measured ? "ok" : "fail")};
}

std::vector<Check> receiptChecks(const std::optional<backend::Receipt>& receipt, const Error& receiptErr,
                                 std::span<const uint8_t> devicePublicKey) {
  // Either way out returns four entries in the same order, so the anchor is at index 3 for callers
  // that index the list.
  if (receiptErr || !receipt) {
    return {check("receiptHash", "unavailable"), check("deviceSignature", "unavailable"),
            check("registrySignature", "unavailable"), check("anchor", "unavailable")};
  }
  const backend::Receipt& r = *receipt;
  std::vector<Check> out;
  // Lowering r.hash lets a hash sent in upper case match. Empty canonical text fails even when
  // r.hash is the hash of empty text.
  bool hashOk = !r.canonical.empty() && anchor::sha256Hex({r.canonical}) == lower(r.hash);
  out.push_back(check("receiptHash", hashOk ? "ok" : "fail"));

  if (r.signatures.device.empty())
    out.push_back(check("deviceSignature", "pending"));
  else
    out.push_back(check("deviceSignature",
                        receipt::verify(devicePublicKey, r.canonical, r.signatures.device) ? "ok" : "fail"));

  // A missing signature is pending, but one that is present with an empty registryKey still goes
  // to the verifier and comes out as fail.
  if (r.signatures.exit.empty())
    out.push_back(check("registrySignature", "pending"));
  else
    out.push_back(check("registrySignature",
                        anchor::verifySignature(r.registryKey, r.canonical, r.signatures.exit) ? "ok" : "fail"));

  if (!r.anchor) {
    out.push_back(check("anchor", "pending"));
  } else {
    const backend::Anchor& a = *r.anchor;
    // Block and time are filled in before the state is known, so an unavailable or failed anchor
    // still shows where it is.
    Check c{"anchor", "", a.block, a.at};
    if (a.leaf.empty() || a.signature.empty() || a.root.empty() || r.registryKey.empty()) {
      c.state = "unavailable";
    } else {
      // An absent proof is passed on as one with no steps; it does not make the anchor
      // unavailable.
      auto res = anchor::verify(a.leaf, a.proof.value_or(std::vector<anchor::Step>{}), a.root, a.signature,
                                r.registryKey);
      c.state = res.valid() ? "ok" : "fail";
    }
    out.push_back(std::move(c));
  }
  return out;
}

// The two signedBy flags only say that a signature is there; whether it verifies is left to
// receiptChecks.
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

}  // namespace tormel::engine
