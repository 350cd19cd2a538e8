/*
 * Wraps OpenSSL's EVP calls for SHA-256, random bytes, X25519 and Ed25519 behind fixed-size arrays
 * and results. Each key operation builds a temporary EVP_PKEY from raw bytes, uses it and frees it
 * on return, so no key object outlives a call. Operations that can fail turn OpenSSL's error queue
 * into an Error through one helper, while signature verification answers a plain bool and empties
 * that queue itself.
 */
#include "base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <memory>

namespace tormel::crypto {

namespace {

// The three deleters let unique_ptr free OpenSSL objects on every return path, including the early
// failures in the long condition chains below.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct PctxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Takes the oldest entry of the calling thread's queue, then drops the others so that a later
// failure is not blamed on this one. With an empty queue the message is the given text alone.
Error opensslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string text(what);
  if (code) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += " : ";
    text += buf;
  }
  return Error(text);
}

Result<Pkey> rawPrivate(int type, const Key32& k) {
  Pkey p(EVP_PKEY_new_raw_private_key(type, nullptr, k.data(), k.size()));
  if (!p) return fail(opensslError("clé privée invalide"));
  return p;
}

Result<Key32> rawPublicOf(EVP_PKEY* p) {
  Key32 out{};
  // On entry len is the room available, on return the bytes written; anything but 32 counts as
  // failure, so a partly filled key is never handed out.
  size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(p, out.data(), &len) != 1 || len != out.size())
    return fail(opensslError("clé publique illisible"));
  return out;
}

}  // namespace

Digest sha256(std::span<const uint8_t> data) {
  Digest d;
  SHA256(data.data(), data.size(), d.data());
  return d;
}

std::string sha256Hex(std::string_view s) { return hexEncode(sha256(s)); }

Status randomBytes(std::span<uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) return fail(opensslError("source aléatoire indisponible"));
  return {};
}

Result<Key32> x25519Public(const Key32& priv) {
  auto p = rawPrivate(EVP_PKEY_X25519, priv);
  if (!p) return fail(p.error());
  return rawPublicOf(p->get());
}

Result<Key32> x25519Shared(const Key32& priv, const Key32& peer) {
  auto p = rawPrivate(EVP_PKEY_X25519, priv);
  if (!p) return fail(p.error());
  Pkey pub(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
  if (!pub) return fail(opensslError("clé publique invalide"));
  std::unique_ptr<EVP_PKEY_CTX, PctxFree> ctx(EVP_PKEY_CTX_new(p->get(), nullptr));
  Key32 out{};
  size_t len = out.size();
  // The order is fixed: initialise the derivation, give it the peer's key, then derive. The chain
  // stops at the first failure, and a null context stops it before any use.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), pub.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size())
    return fail(opensslError("échange X25519 impossible"));
  return out;
}

Result<Key32> ed25519Public(const Key32& seed) {
  auto p = rawPrivate(EVP_PKEY_ED25519, seed);
  if (!p) return fail(p.error());
  return rawPublicOf(p->get());
}

Result<Sig64> ed25519Sign(const Key32& seed, std::span<const uint8_t> msg) {
  auto p = rawPrivate(EVP_PKEY_ED25519, seed);
  if (!p) return fail(p.error());
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  Sig64 sig{};
  size_t len = sig.size();
  // Ed25519 does its own hashing, so no digest is named, and it must be signed in one
  // EVP_DigestSign call rather than fed piece by piece.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, p->get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, msg.data(), msg.size()) != 1 || len != sig.size())
    return fail(opensslError("signature impossible"));
  return sig;
}

bool ed25519Verify(const Key32& pub, std::span<const uint8_t> msg, std::span<const uint8_t> sig) {
  // The span carries no fixed length, so a signature of 63 or 65 bytes is turned away before any
  // OpenSSL object is made.
  if (sig.size() != 64) return false;
  Pkey p(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size()));
  if (!p) {
    ERR_clear_error();
    return false;
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  bool good = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, p.get()) == 1 &&
              EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
  // A mismatch can leave entries in the queue; without this clearing, the next opensslError on
  // this thread would report them as its own cause.
  ERR_clear_error();
  return good;
}

bool constantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // CRYPTO_memcmp reads the same count from both sides, so unequal lengths must be answered first.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void wipe(std::span<uint8_t> data) {
  if (!data.empty()) OPENSSL_cleanse(data.data(), data.size());
}

}  // namespace tormel::crypto
