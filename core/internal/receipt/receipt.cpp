/*
 * Signs a text through a Signer and returns base64, or checks such a signature against a raw
 * public key. Both refuse an empty text first.
 */
#include "receipt/receipt.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/encoding.h"

namespace tormel::receipt {

Result<std::string> sign(const Signer& signer, std::string_view canonical) {
  if (canonical.empty()) return fail(ErrEmptyCanonical);
  auto sig = signer.Sign(crypto::bytesOf(canonical));
  if (!sig) return fail(sig.error());
  return base64Encode(*sig);
}

bool verify(std::span<const uint8_t> publicKey, std::string_view canonical, std::string_view signature) {
  // The length must be checked here, before the copy below fills the fixed-size key.
  if (canonical.empty() || publicKey.size() != 32) return false;
  auto sig = base64Decode(signature);
  if (!sig || sig->size() != 64) return false;
  crypto::Key32 key;
  std::copy(publicKey.begin(), publicKey.end(), key.begin());
  return crypto::ed25519Verify(key, crypto::bytesOf(canonical), *sig);
}

}  // namespace tormel::receipt
