#pragma once
// The device's two long-lived keys: X25519 for WireGuard, Ed25519 for signing receipts.
#include <span>
#include <string>

#include "base/crypto.h"
#include "base/datadir.h"
#include "base/error.h"
#include "receipt/receipt.h"

namespace tormel::keys {

// Signs session receipts with the device key.
class Identity : public receipt::Signer {
 public:
  Identity() = default;
  Identity(const crypto::Key32& wgPrivate, const crypto::Key32& signSeed);  // derives the public halves
  Identity(const Identity&) = default;
  Identity& operator=(const Identity&) = default;
  ~Identity() override;

  // Plain Ed25519 signature of the message.
  Result<crypto::Sig64> Sign(std::span<const uint8_t> message) const override;
  std::string WireGuardPublicBase64() const;
  std::string SigningPublicBase64() const;

  const crypto::Key32& wgPrivate() const { return wgPrivate_; }
  const crypto::Key32& wgPublic() const { return wgPublic_; }
  const crypto::Key32& signPublic() const { return signPublic_; }
  bool valid() const { return valid_; }

 private:
  crypto::Key32 wgPrivate_{};
  crypto::Key32 wgPublic_{};
  crypto::Key32 signSeed_{};
  crypto::Key32 signPublic_{};
  bool valid_ = false;
};

// Loads the two key files of the data folder, creating the missing ones.
Result<Identity> Load(const DataDir& dir);

}  // namespace tormel::keys
