#pragma once
// Device signatures of session receipts: signing the canonical text and checking the device's own
// signature of it.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/error.h"

namespace tormel::receipt {

// Something that signs bytes with pure Ed25519; the device identity (keys::Identity) has this very
// method, so it can implement the interface as it is.
class Signer {
 public:
  virtual ~Signer() = default;
  virtual Result<crypto::Sig64> Sign(std::span<const uint8_t> message) const = 0;
};

// Signing an empty canonical text.
inline const Error ErrEmptyCanonical = Error::sentinel("reçu canonique vide");

// The signer's signature of the canonical text in standard base64 (88 characters for Ed25519).
Result<std::string> sign(const Signer& signer, std::string_view canonical);

// Whether signature (standard base64, not trimmed) is a valid Ed25519 signature of the canonical
// text by the raw 32-byte public key. Every problem gives false.
bool verify(std::span<const uint8_t> publicKey, std::string_view canonical, std::string_view signature);

}  // namespace tormel::receipt
