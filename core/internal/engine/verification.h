#pragma once
// The last session the engine remembers and the two views built from it: the verification view (seven
// checks on the gateway and the session receipt) and the receipt view.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "backend/records.h"
#include "base/error.h"
#include "base/json.h"
#include "engine/state.h"

namespace tormel::engine {

struct LastSession {
  std::string id;
  int64_t openedAt = 0;  // ms since the epoch
  backend::Exit exit;
};

// One check of the verification view.
struct Check {
  std::string key;
  std::string state;  // "ok", "fail", "pending", "unavailable", "unchecked" or "missing"
  int64_t block = 0;  // omitted when 0
  std::string at;     // omitted when empty
  bool operator==(const Check&) const = default;
};
inline constexpr auto wireFields(json::Of<Check>) {
  return std::tuple{json::field("key", &Check::key), json::field("state", &Check::state),
                    json::omitEmpty("block", &Check::block), json::omitEmpty("at", &Check::at)};
}

struct ReceiptView {
  std::string sessionId;
  int64_t openedAt = 0;
  backend::Exit exit;
  std::string hash;
  std::string canonical;
  bool signedByDevice = false;
  bool signedByExit = false;
  backend::ReceiptSignatures signatures;
  std::string registryKey;
  std::optional<backend::Anchor> anchor;
};
inline constexpr auto wireFields(json::Of<ReceiptView>) {
  return std::tuple{json::field("sessionId", &ReceiptView::sessionId),
                    json::field("openedAt", &ReceiptView::openedAt), json::field("exit", &ReceiptView::exit),
                    json::field("hash", &ReceiptView::hash), json::field("canonical", &ReceiptView::canonical),
                    json::field("signedByDevice", &ReceiptView::signedByDevice),
                    json::field("signedByExit", &ReceiptView::signedByExit),
                    json::field("signatures", &ReceiptView::signatures),
                    json::field("registryKey", &ReceiptView::registryKey),
                    json::field("anchor", &ReceiptView::anchor)};
}

// The verification view; the stored record of the last session fills only checkedAt, gateway,
// sessionId and att.
struct Verification {
  int64_t checkedAt = 0;
  GatewayInfo gateway;
  std::string sessionId;
  bool live = false;
  std::vector<Check> checks;
  std::optional<ReceiptView> receipt;
  std::string siteUrl;
  backend::Attestation att;  // not serialised
};
inline constexpr auto wireFields(json::Of<Verification>) {
  return std::tuple{json::field("checkedAt", &Verification::checkedAt),
                    json::field("gateway", &Verification::gateway),
                    json::field("sessionId", &Verification::sessionId), json::field("live", &Verification::live),
                    json::field("checks", &Verification::checks), json::field("receipt", &Verification::receipt),
                    json::field("siteUrl", &Verification::siteUrl)};
}

// Checks 1 and 2: the announced version and measurement against the registry list.
std::vector<Check> gatewayChecks(const backend::Attestation& att, const Error& registryErr,
                                 const std::vector<backend::RegistryVersion>& registry);
// Checks 4 to 7: the receipt's hash, the device's and the registry's signatures, and its anchor.
std::vector<Check> receiptChecks(const std::optional<backend::Receipt>& receipt, const Error& receiptErr,
                                 std::span<const uint8_t> devicePublicKey);
// The view of a receipt of the last session.
ReceiptView receiptView(const LastSession& last, const backend::Receipt& r);

}  // namespace tormel::engine
