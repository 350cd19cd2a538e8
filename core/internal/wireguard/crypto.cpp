/*
 * Provides the protocol's cryptography on top of OpenSSL: BLAKE2s hashing, HMAC and key
 * derivation, X25519 agreement, and ChaCha20-Poly1305 in one-shot, reusable and extended-nonce
 * forms. Algorithms are looked up once, and the one-shot calls reuse a context per thread.
 * Failures that no input should cause abort the process, while opening a message or agreeing on a
 * key returns false, since those depend on what a peer sent. Temporary buffers that hold key
 * material are wiped before they go out of scope.
 */
#include "wireguard/crypto.h"

#include "base/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>

namespace tormel::wireguard {

void secureZero(void* p, size_t n) { tormel::crypto::wipe({static_cast<uint8_t*>(p), n}); }

bool equalConstantTime(const void* a, const void* b, size_t n) {
  return tormel::crypto::constantTimeEqual({static_cast<const uint8_t*>(a), n}, {static_cast<const uint8_t*>(b), n});
}

void randomBytes(uint8_t* out, size_t n) {
  // A random source that fails leaves nothing safe to do.
  if (!tormel::crypto::randomBytes({out, n})) std::abort();
}

namespace crypto {
namespace {

// Algorithms are fetched once; contexts are per call (handshakes) or per thread (transport data).
struct Algorithms {
  EVP_MD* blake2s = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  EVP_MAC* blake2smac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  EVP_CIPHER* chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  Algorithms() {
    // Without these algorithms nothing can be encrypted, so a library that lacks one stops the
    // process at first use.
    if (!blake2s || !blake2smac || !chacha) std::abort();
  }
};

const Algorithms& algorithms() {
  // A function-local static is initialised once even when several threads arrive together.
  static const Algorithms a;
  return a;
}

void check(int ok) {
  // OpenSSL reports failure as 0 or as a negative number, so only 1 counts as success.
  if (ok != 1) std::abort();
}

// One context per thread and direction, set up with the cipher once; later calls only load key and nonce.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  explicit CipherCtx(int enc) { check(EVP_CipherInit_ex2(ctx, algorithms().chacha, nullptr, nullptr, enc, nullptr)); }
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

EVP_CIPHER_CTX* threadCipher(int enc) {
  // Separate contexts keep the direction fixed, and being per thread they need no lock.
  thread_local CipherCtx sealer(1), opener(0);
  return enc ? sealer.ctx : opener.ctx;
}

void nonceOf(uint8_t nonce[12], uint64_t counter) {
  // Four zero bytes, then the counter in little-endian order: counter 258 gives 2 in nonce[4] and
  // 1 in nonce[5].
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
}

}  // namespace

namespace {
// BLAKE2s-256 through the algorithm fetched once.
class Blake2s {
 public:
  Blake2s() : ctx_(EVP_MD_CTX_new()) { check(ctx_ && EVP_DigestInit_ex2(ctx_, algorithms().blake2s, nullptr)); }
  ~Blake2s() { EVP_MD_CTX_free(ctx_); }
  void update(Bytes b) { check(EVP_DigestUpdate(ctx_, b.data(), b.size())); }
  void final(uint8_t out[32]) {
    unsigned int len = 32;
    check(EVP_DigestFinal_ex(ctx_, out, &len));
  }

 private:
  EVP_MD_CTX* ctx_;
};
}  // namespace

// The parts are hashed as one stream with no lengths between them, so "ab","c" and "a","bc" give
// the same result. Callers need parts whose sizes are fixed or otherwise known.
void hash(uint8_t out[32], std::initializer_list<Bytes> parts) {
  Blake2s h;
  for (const auto& p : parts) h.update(p);
  h.final(out);
}

void hmac(uint8_t out[32], Bytes key, std::initializer_list<Bytes> parts) {
  // RFC 2104 over BLAKE2s's 64-byte block, written out: OpenSSL's HMAC looks its digest up by name on every
  // call, which costs more than the hashing.
  constexpr size_t Block = 64;
  uint8_t k[Block] = {}, pad[Block], inner[32];
  // Longer keys are hashed down to 32 bytes. Shorter ones, and one of exactly 64, are used as they
  // are, the zeroed rest of k being the padding.
  if (key.size() > Block)
    hash(k, {key});
  else if (!key.empty())
    std::memcpy(k, key.data(), key.size());
  for (size_t i = 0; i < Block; ++i) pad[i] = k[i] ^ 0x36;
  Blake2s in;
  in.update(pad);
  for (const auto& p : parts) in.update(p);
  in.final(inner);
  for (size_t i = 0; i < Block; ++i) pad[i] = k[i] ^ 0x5c;
  Blake2s o;
  o.update(pad);
  o.update(inner);
  // The output is written after all input has been read, which lets kdf pass t as both input and
  // output.
  o.final(out);
  secureZero(k, sizeof k);
  secureZero(pad, sizeof pad);
  secureZero(inner, sizeof inner);
}

void mac(uint8_t out[16], Bytes key, Bytes data) {
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(algorithms().blake2smac);
  // The length is set before hashing because BLAKE2 mixes it into its starting state: a 16-byte
  // MAC is not the first half of a 32-byte one.
  size_t size = 16;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  check(EVP_MAC_init(ctx, key.data(), key.size(), params));
  check(EVP_MAC_update(ctx, data.data(), data.size()));
  size_t len = 0;
  check(EVP_MAC_final(ctx, out, &len, 16));
  EVP_MAC_CTX_free(ctx);
}

// Derives up to three 32-byte keys by HKDF; a null output is skipped. key and input are last read
// in the first hmac call, so an output may overwrite either of them.
void kdf(Bytes key, Bytes input, uint8_t* out1, uint8_t* out2, uint8_t* out3) {
  uint8_t prk[32], t[33];
  hmac(prk, key, {input});
  const uint8_t one = 1;
  hmac(t, Bytes(prk, 32), {Bytes(&one, 1)});
  if (out1) std::memcpy(out1, t, 32);
  // The third key is chained from the second, so the second is computed even when only out3 is
  // wanted.
  if (out2 || out3) {
    // t now holds the previous 32-byte block followed by the block number, which is the whole
    // input of the next round.
    t[32] = 2;
    hmac(t, Bytes(prk, 32), {Bytes(t, 33)});
    if (out2) std::memcpy(out2, t, 32);
  }
  if (out3) {
    t[32] = 3;
    hmac(t, Bytes(prk, 32), {Bytes(t, 33)});
    std::memcpy(out3, t, 32);
  }
  secureZero(prk, sizeof prk);
  secureZero(t, sizeof t);
}

void generatePrivateKey(SecretKey& key) {
  randomBytes(key.data(), 32);
  // Clamps the scalar as X25519 expects: the low three bits are cleared, the top bit is cleared
  // and the one below it set. A first byte of 0xFF becomes 0xF8, and a last byte of 0x00 becomes
  // 0x40.
  key.data()[0] &= 248;
  key.data()[31] = (key.data()[31] & 127) | 64;
}

DhKey::~DhKey() { clear(); }

// The source gives up its handle, so only one object ever frees the key.
DhKey::DhKey(DhKey&& o) noexcept : key_(o.key_), pub_(o.pub_) { o.key_ = nullptr; }

DhKey& DhKey::operator=(DhKey&& o) noexcept {
  // Without this test, assigning an object to itself would free the key it is about to keep.
  if (this != &o) {
    clear();
    key_ = o.key_;
    pub_ = o.pub_;
    o.key_ = nullptr;
  }
  return *this;
}

void DhKey::clear() {
  EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));  // which wipes the private key
  key_ = nullptr;
  pub_.fill(0);
}

namespace {
PublicKey publicOf(EVP_PKEY* k) {
  PublicKey pub{};
  size_t len = 32;
  check(EVP_PKEY_get_raw_public_key(k, pub.data(), &len));
  return pub;
}
}  // namespace

DhKey DhKey::generate() {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
  EVP_PKEY* k = nullptr;
  // The chain stops at the first failing step, so a null context never reaches keygen.
  check(ctx && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &k) == 1 ? 1 : 0);
  EVP_PKEY_CTX_free(ctx);
  DhKey d;
  d.key_ = k;
  d.pub_ = publicOf(k);
  return d;
}

DhKey DhKey::fromPrivate(const SecretKey& priv) {
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), 32);
  if (!k) std::abort();
  DhKey d;
  d.key_ = k;
  d.pub_ = publicOf(k);
  return d;
}

// Returns false when there is no private key, when OpenSSL refuses the peer's key, or when the
// result is all zeros. shared is cleared in each of these cases, so no partial secret is left
// behind.
bool DhKey::agree(SecretKey& shared, const PublicKey& peer) const {
  bool ok = false;
  EVP_PKEY* p = key_ ? EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), 32) : nullptr;
  if (p) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(static_cast<EVP_PKEY*>(key_), nullptr);
    size_t len = 32;
    ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, p) == 1 &&
         EVP_PKEY_derive(ctx, shared.data(), &len) == 1 && len == 32;
    EVP_PKEY_CTX_free(ctx);
  }
  EVP_PKEY_free(p);
  // Low-order public keys give an all-zero secret whatever our private key is, so such a result
  // counts as failure.
  if (ok && shared.isZero()) ok = false;
  if (!ok) shared.clear();
  return ok;
}

PublicKey publicKeyOf(const SecretKey& priv) { return DhKey::fromPrivate(priv).publicKey(); }

// Builds the private key object on each call; code that agrees repeatedly with one key should hold
// a DhKey instead.
bool x25519(SecretKey& shared, const SecretKey& priv, const PublicKey& pub) {
  return DhKey::fromPrivate(priv).agree(shared, pub);
}

// Writes len bytes of ciphertext followed by the tag, so out needs room for len + TagSize.
void sealNonce(uint8_t* out, const uint8_t key[32], const uint8_t nonce[12], const uint8_t* in, size_t len,
               Bytes ad) {
  EVP_CIPHER_CTX* ctx = threadCipher(1);
  int n = 0;
  // A null cipher keeps the one chosen when the thread's context was made; only key and nonce
  // change.
  check(EVP_CipherInit_ex2(ctx, nullptr, key, nonce, 1, nullptr));
  // A null output marks the bytes as associated data, which must go in before any of the message.
  if (!ad.empty()) check(EVP_CipherUpdate(ctx, nullptr, &n, ad.data(), static_cast<int>(ad.size())));
  if (len) check(EVP_CipherUpdate(ctx, out, &n, in, static_cast<int>(len)));
  // The tag exists only after this call. A stream cipher has nothing left to flush, so no more
  // bytes go to out.
  check(EVP_CipherFinal_ex(ctx, out + len, &n));
  check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, TagSize, out + len));
}

// len counts the ciphertext without its tag, so in must hold len + TagSize bytes.
bool openNonce(uint8_t* out, const uint8_t key[32], const uint8_t nonce[12], const uint8_t* in, size_t len,
               Bytes ad) {
  EVP_CIPHER_CTX* ctx = threadCipher(0);
  int n = 0;
  uint8_t tag[TagSize];
  std::memcpy(tag, in + len, TagSize);  // in and out may overlap
  if (EVP_CipherInit_ex2(ctx, nullptr, key, nonce, 0, nullptr) != 1) return false;
  if (!ad.empty() && EVP_CipherUpdate(ctx, nullptr, &n, ad.data(), static_cast<int>(ad.size())) != 1) return false;
  // Plaintext reaches out before the tag is checked by the final call, so callers must ignore out
  // when the result is false.
  if (len && EVP_CipherUpdate(ctx, out, &n, in, static_cast<int>(len)) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, TagSize, tag) != 1) return false;
  return EVP_CipherFinal_ex(ctx, out + len, &n) == 1;
}

void seal(uint8_t* out, const uint8_t key[32], uint64_t counter, const uint8_t* in, size_t len, Bytes ad) {
  uint8_t nonce[12];
  nonceOf(nonce, counter);
  sealNonce(out, key, nonce, in, len, ad);
}

bool open(uint8_t* out, const uint8_t key[32], uint64_t counter, const uint8_t* in, size_t len, Bytes ad) {
  uint8_t nonce[12];
  nonceOf(nonce, counter);
  return openNonce(out, key, nonce, in, len, ad);
}

Aead::Aead(const uint8_t key[32], bool encrypt) : ctx_(EVP_CIPHER_CTX_new()) {
  check(ctx_ ? 1 : 0);
  // Loads the key once, with no nonce yet. Each seal or open then supplies only a nonce, which
  // saves the key setup per packet.
  check(EVP_CipherInit_ex2(static_cast<EVP_CIPHER_CTX*>(ctx_), algorithms().chacha, key, nullptr, encrypt, nullptr));
}

Aead::~Aead() { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_)); }  // which wipes the key

void Aead::seal(uint8_t* out, uint64_t counter, const uint8_t* in, size_t len) {
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
  uint8_t nonce[12];
  nonceOf(nonce, counter);
  int n = 0;
  // A null key keeps the one loaded by the constructor. Each counter may be used for only one
  // message under that key.
  check(EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce, 1, nullptr));
  if (len) check(EVP_CipherUpdate(ctx, out, &n, in, static_cast<int>(len)));
  check(EVP_CipherFinal_ex(ctx, out + len, &n));
  OSSL_PARAM tag[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, out + len, TagSize),
                      OSSL_PARAM_construct_end()};
  check(EVP_CIPHER_CTX_get_params(ctx, tag));
}

bool Aead::open(uint8_t* out, uint64_t counter, const uint8_t* in, size_t len) {
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
  uint8_t nonce[12], expected[TagSize];
  nonceOf(nonce, counter);
  std::memcpy(expected, in + len, TagSize);  // in and out may overlap
  int n = 0;
  if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce, 0, nullptr) != 1) return false;
  if (len && EVP_CipherUpdate(ctx, out, &n, in, static_cast<int>(len)) != 1) return false;
  OSSL_PARAM tag[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, expected, TagSize),
                      OSSL_PARAM_construct_end()};
  if (EVP_CIPHER_CTX_set_params(ctx, tag) != 1) return false;
  // The result of the tag comparison; as in openNonce, out holds unverified bytes until this
  // succeeds.
  return EVP_CipherFinal_ex(ctx, out + len, &n) == 1;
}

// Hands out an idle Aead or makes a new one. A pooled one is returned without looking at key or
// encrypt, so one pool must serve a single key and direction.
AeadPool::Lease AeadPool::take(const uint8_t key[32], bool encrypt) {
  {
    std::lock_guard lk(mu_);
    if (!free_.empty()) {
      auto aead = std::move(free_.back());
      free_.pop_back();
      return Lease(*this, std::move(aead));
    }
  }
  // Built outside the lock, so that setting up a cipher does not hold up other threads.
  return Lease(*this, std::make_unique<Aead>(key, encrypt));
}

// Nothing trims the list, so it can grow to the largest number of contexts in use at one time.
void AeadPool::put(std::unique_ptr<Aead> aead) {
  std::lock_guard lk(mu_);
  free_.push_back(std::move(aead));
}

namespace {
// c must be between 1 and 31, since a shift by 32 is undefined; quarter passes 16, 12, 8 and 7.
inline uint32_t rotl(uint32_t v, int c) { return (v << c) | (v >> (32 - c)); }
inline uint32_t load32(const uint8_t* p) {
  // Little-endian whatever the machine: bytes 1, 2, 0, 0 read as 513.
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void store32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void quarter(uint32_t* x, int a, int b, int c, int d) {
  x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 16);
  x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 12);
  x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 8);
  x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 7);
}
}  // namespace

void hchacha20(uint8_t out[32], const uint8_t key[32], const uint8_t nonce[16]) {
  uint32_t x[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) x[4 + i] = load32(key + 4 * i);
  for (int i = 0; i < 4; ++i) x[12 + i] = load32(nonce + 4 * i);
  // Each pass does four columns and then four diagonals, so ten passes make the twenty rounds.
  for (int i = 0; i < 10; ++i) {
    quarter(x, 0, 4, 8, 12);
    quarter(x, 1, 5, 9, 13);
    quarter(x, 2, 6, 10, 14);
    quarter(x, 3, 7, 11, 15);
    quarter(x, 0, 5, 10, 15);
    quarter(x, 1, 6, 11, 12);
    quarter(x, 2, 7, 8, 13);
    quarter(x, 3, 4, 9, 14);
  }
  // The first and last rows are the output. Unlike a ChaCha20 block, the starting state is not
  // added back in.
  for (int i = 0; i < 4; ++i) store32(out + 4 * i, x[i]);
  for (int i = 0; i < 4; ++i) store32(out + 16 + 4 * i, x[12 + i]);
  secureZero(x, sizeof x);
}

// Splits the 24-byte nonce: the first 16 bytes turn the key into a subkey, the last 8 become the
// inner nonce after four zero bytes. Nonces this long can be drawn at random with little risk of a
// repeat.
void xseal(uint8_t* out, const uint8_t key[32], const uint8_t nonce[24], const uint8_t* in, size_t len, Bytes ad) {
  uint8_t sub[32], n[12] = {};
  hchacha20(sub, key, nonce);
  std::memcpy(n + 4, nonce + 16, 8);
  sealNonce(out, sub, n, in, len, ad);
  secureZero(sub, sizeof sub);
}

bool xopen(uint8_t* out, const uint8_t key[32], const uint8_t nonce[24], const uint8_t* in, size_t len, Bytes ad) {
  uint8_t sub[32], n[12] = {};
  hchacha20(sub, key, nonce);
  std::memcpy(n + 4, nonce + 16, 8);
  bool ok = openNonce(out, sub, n, in, len, ad);
  // The subkey is wiped whether or not the message opened.
  secureZero(sub, sizeof sub);
  return ok;
}

}  // namespace crypto
}  // namespace tormel::wireguard
