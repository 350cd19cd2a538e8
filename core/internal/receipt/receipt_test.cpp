/*
 * Checks sign() and verify() against one known seed, public key, text and signature. The signing
 * tests go through a seed-based signer, a failing one and the device identity. The verify table
 * starts from the good inputs and spoils one of them in each later case.
 */
#include "receipt/receipt.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "keys/keys.h"

namespace tormel::receipt {
namespace {

// Known answers printed by receipt_vectors.py (openssl command line).
const char* kCanonical =
    "tormel-receipt-v1|session=s-2|device=dev-1|gateway=fra-07|exit=server-4182|open=2026-12-15T08:30:00Z";
const char* kSeedHex = "3b4f98e363e10537a4d5abe60913b035e7c37ddac51584d48e1927558703155a";
const char* kPublicHex = "ef935728d4b4d23eea166a6393ed2c72c19e8e022144295a81a3d42caaa16100";
const std::string kSignature =
    "uDFE5/G5BqFSh6w9bz2AtnHWy2GdzlFYlxukewcMDKHmKEKTW6Ev6ACWG1/J6ZhhHgGraeeEGi2CSli0TXiiAw==";

// Only for the constants above: the decoded result is used unchecked, so hex must be valid and
// hold at most 32 bytes.
crypto::Key32 key32(const char* hex) {
  auto b = hexDecode(hex);
  crypto::Key32 k{};
  std::copy(b->begin(), b->end(), k.begin());
  return k;
}

class SeedSigner : public Signer {
 public:
  explicit SeedSigner(crypto::Key32 seed) : seed_(seed) {}
  Result<crypto::Sig64> Sign(std::span<const uint8_t> data) const override { return crypto::ed25519Sign(seed_, data); }

 private:
  crypto::Key32 seed_;
};

// Shows that sign() passes the signer's own error on unchanged.
class FailingSigner : public Signer {
 public:
  Result<crypto::Sig64> Sign(std::span<const uint8_t>) const override { return fail(Error("clé indisponible")); }
};

TEST(Sign, KnownAnswerAndFailures) {
  SeedSigner signer(key32(kSeedHex));
  auto sig = sign(signer, kCanonical);
  ASSERT_TRUE(sig) << sig.error().text();
  // Ed25519 is deterministic, so the same seed and text give the same signature and the strings
  // can be compared whole.
  EXPECT_EQ(*sig, kSignature);
  // 64 bytes make 22 base64 groups, the last one padded: 22 * 4 = 88.
  EXPECT_EQ(sig->size(), 88u);

  auto empty = sign(signer, "");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().is(ErrEmptyCanonical));
  EXPECT_EQ(empty.error().text(), "reçu canonique vide");

  auto broken = sign(FailingSigner(), kCanonical);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(), "clé indisponible");
}

// The device identity signs through the interface as it is.
TEST(Sign, WithTheDeviceIdentity) {
  // Only the second key matters to the signature: the result equals the one SeedSigner makes from
  // the same seed.
  keys::Identity identity(crypto::Key32{1}, key32(kSeedHex));
  auto sig = sign(identity, kCanonical);
  ASSERT_TRUE(sig) << sig.error().text();
  EXPECT_EQ(*sig, kSignature);
  EXPECT_TRUE(verify(identity.signPublic(), kCanonical, *sig));
}

TEST(Verify, Cases) {
  Bytes pub = *hexDecode(kPublicHex);
  Bytes shortKey(pub.begin(), pub.end() - 1);
  Bytes longKey = pub;
  longKey.push_back(0);
  Bytes offCurve(32, 0);
  offCurve[0] = 2;  // y = 2 has no point on the curve
  std::string flipped = kSignature;
  // The choice of letter makes sure the character really changes. Both are valid base64, so this
  // case gets past the decoding and length checks to the signature check itself.
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  // In the "63 bytes" case, 84 characters are 21 whole groups and decode to 21 * 3 = 63 bytes, so
  // it is the length check that refuses them, not the decoder.
  struct Case {
    const char* name;
    Bytes key;
    std::string canonical, signature;
    bool want;
  } cases[] = {
      {"good", pub, kCanonical, kSignature, true},
      {"other text", pub, std::string(kCanonical) + " ", kSignature, false},
      {"empty text", pub, "", kSignature, false},
      {"key of 31 bytes", shortKey, kCanonical, kSignature, false},
      {"key of 33 bytes", longKey, kCanonical, kSignature, false},
      {"key off the curve", offCurve, kCanonical, kSignature, false},
      {"trailing space", pub, kCanonical, kSignature + " ", false},
      {"leading newline", pub, kCanonical, "\n" + kSignature, false},
      {"not base64", pub, kCanonical, "signature!", false},
      {"63 bytes", pub, kCanonical, kSignature.substr(0, 84), false},
      {"flipped byte", pub, kCanonical, flipped, false},
  };
  for (const auto& c : cases) EXPECT_EQ(verify(c.key, c.canonical, c.signature), c.want) << c.name;
}

}  // namespace
}  // namespace tormel::receipt
