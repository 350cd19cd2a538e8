/*
 * Keeps two private keys as base64 text in the data folder, makes those that are missing and
 * builds from them an Identity that can sign. Load obtains both keys before it constructs the
 * Identity, whose constructor derives the public halves. Load wipes its own copies once the
 * Identity holds them, and the Identity wipes its private halves when destroyed.
 */
#include "keys/keys.h"

#include <functional>

#include "base/strings.h"

namespace tormel::keys {

namespace {

using Generator = std::function<Result<crypto::Key32>()>;

Result<crypto::Key32> loadOrCreate(const DataDir& dir, const std::string& name, const Generator& generate) {
  // Only a file of the core's own: the mode is set on the file that is read, once it passed the check.
  auto text = dir.readOwn(name, 0600);
  if (!text) {
    // Only a file that does not exist leads to a new key; another read error is returned, because
    // a fresh key would give the device a different identity.
    if (!isNotExist(text.error())) return fail(text.error());
    auto key = generate();
    if (!key) return fail(key.error());
    std::string content = base64Encode(*key) + "\n";
    // Written aside and linked into place, so a crash never leaves a partial key behind.
    auto st = dir.createExclusive(name, content, 0600);
    crypto::wipe(content);
    if (!st) return fail(st.error());
    return key;
  }
  auto raw = base64Decode(trimSpace(*text));
  crypto::wipe(*text);
  // Bad base64 or a wrong length is an error, and the file is left as it is. The copy below relies
  // on the length being exact.
  if (!raw || raw->size() != crypto::Key32{}.size()) {
    if (raw) crypto::wipe(*raw);
    return fail("clé illisible : " + name);
  }
  crypto::Key32 key;
  std::copy(raw->begin(), raw->end(), key.begin());
  crypto::wipe(*raw);
  return key;
}

Result<crypto::Key32> randomKey() {
  crypto::Key32 k;
  if (auto st = crypto::randomBytes(k); !st) return fail(st.error());
  return k;
}

}  // namespace

Identity::Identity(const crypto::Key32& wgPrivate, const crypto::Key32& signSeed)
    : wgPrivate_(wgPrivate), signSeed_(signSeed) {
  auto wgPub = crypto::x25519Public(wgPrivate_);
  auto signPub = crypto::ed25519Public(signSeed_);
  // Unless both derivations succeed, the public halves stay zero and valid_ stays false, which
  // makes Load fail.
  if (wgPub && signPub) {
    wgPublic_ = *wgPub;
    signPublic_ = *signPub;
    valid_ = true;
  }
}

Identity::~Identity() {
  crypto::wipe(wgPrivate_);
  crypto::wipe(signSeed_);
}

Result<crypto::Sig64> Identity::Sign(std::span<const uint8_t> message) const {
  return crypto::ed25519Sign(signSeed_, message);
}

std::string Identity::WireGuardPublicBase64() const { return base64Encode(wgPublic_); }
std::string Identity::SigningPublicBase64() const { return base64Encode(signPublic_); }

Result<Identity> Load(const DataDir& dir) {
  auto wg = loadOrCreate(dir, "wireguard.key", randomKey);
  if (!wg) return fail(wg.error());
  auto seed = loadOrCreate(dir, "signing.key", randomKey);
  if (!seed) {
    crypto::wipe(*wg);
    return fail(seed.error());
  }
  Identity id(*wg, *seed);
  crypto::wipe(*wg);
  crypto::wipe(*seed);
  if (!id.valid()) return fail(std::string("clé illisible : wireguard.key"));
  return id;
}

}  // namespace tormel::keys
