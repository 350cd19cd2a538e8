#pragma once
// Receipt export: one self-contained JSON file with the last session's receipt, its gateway and the
// seven checks, verifiable later without the application.
#include <sys/types.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/timefmt.h"
#include "engine/verification.h"

namespace tormel::engine {

struct ReceiptExport {
  std::string format = "tormel-receipt/1";
  std::string exportedAt;  // time texts: RFC 3339, UTC, whole seconds
  std::string sessionId;
  std::string openedAt;
  backend::Exit exit;
  GatewayInfo gateway;
  std::string canonical;
  std::string hash;
  backend::ReceiptSignatures signatures;
  std::string devicePublicKey;  // standard base64
  std::string registryKey;
  std::optional<backend::Anchor> anchor;
  std::vector<Check> checks;
  std::string checkedAt;
};
inline constexpr auto wireFields(json::Of<ReceiptExport>) {
  using R = ReceiptExport;
  return std::tuple{json::field("format", &R::format),       json::field("exportedAt", &R::exportedAt),
                    json::field("sessionId", &R::sessionId), json::field("openedAt", &R::openedAt),
                    json::field("exit", &R::exit),           json::field("gateway", &R::gateway),
                    json::field("canonical", &R::canonical), json::field("hash", &R::hash),
                    json::field("signatures", &R::signatures), json::field("devicePublicKey", &R::devicePublicKey),
                    json::field("registryKey", &R::registryKey), json::field("anchor", &R::anchor),
                    json::field("checks", &R::checks),       json::field("checkedAt", &R::checkedAt)};
}

// The file's record from a verification view holding a receipt.
ReceiptExport receiptExport(const Verification& v, SysTime exportedAt, std::span<const uint8_t> devicePublicKey);

// Where an export goes. A given path must be absolute, hold no NUL byte, end in ".json" (any case)
// and name an existing folder; it comes back cleaned. Without one: the default name in the home
// folder's "Downloads", or in simulatedDir's "exports" when that is given (a simulated core's data
// folder), created when missing.
Result<std::string> exportPath(const std::string& path, const std::string& simulatedDir, SysTime now);

// "tormel-recu-" and the local time as 2026-03-01-103000, ".json".
std::string defaultExportName(SysTime t);

// Writes data to path with mode 0600 without ever writing through what stands there: a new file,
// created exclusively in the target folder, is renamed onto the target, so a link at the path is
// replaced, not followed, and a failure leaves the previous file whole. Errors name path, and a path
// that names a folder is refused as "invalid_path".
// forUser unset: the core writes as itself. Set (root writing where that local user chose): the
// folder must be the user's own (for root as the caller: anyone's but root's), else "invalid_path";
// the file goes to the folder's owner and group before it gets its name, and a folder its owner may
// not write to is refused as "invalid_path" too.
Status writeExport(const std::string& path, std::string_view data, std::optional<uid_t> forUser);

}  // namespace tormel::engine
