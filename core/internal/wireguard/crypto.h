#pragma once
// The primitives of the protocol: BLAKE2s, HMAC-BLAKE2s, keyed BLAKE2s, X25519, ChaCha20-Poly1305 (OpenSSL)
// and XChaCha20-Poly1305 (HChaCha20 is ours; OpenSSL has none).
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace tormel::wireguard {

inline constexpr size_t KeySize = 32;
inline constexpr size_t TagSize = 16;
inline constexpr size_t MacSize = 16;

using Bytes32 = std::array<uint8_t, 32>;
using PublicKey = Bytes32;

void secureZero(void* p, size_t n);
bool equalConstantTime(const void* a, const void* b, size_t n);
void randomBytes(uint8_t* out, size_t n);

// A secret of N bytes, zeroed when dropped or cleared, compared in constant time.
template <size_t N>
class Secret {
 public:
  Secret() { data_.fill(0); }
  Secret(const Secret& o) : data_(o.data_) {}
  Secret& operator=(const Secret& o) {
    data_ = o.data_;
    return *this;
  }
  ~Secret() { secureZero(data_.data(), N); }
  uint8_t* data() { return data_.data(); }
  const uint8_t* data() const { return data_.data(); }
  static constexpr size_t size() { return N; }
  std::span<const uint8_t, N> span() const { return std::span<const uint8_t, N>(data_); }
  std::span<uint8_t, N> span() { return std::span<uint8_t, N>(data_); }
  void clear() { secureZero(data_.data(), N); }
  bool isZero() const {
    uint8_t acc = 0;
    for (uint8_t b : data_) acc |= b;
    return acc == 0;
  }
  bool operator==(const Secret& o) const { return equalConstantTime(data_.data(), o.data_.data(), N); }

 private:
  std::array<uint8_t, N> data_;
};

using SecretKey = Secret<32>;

namespace crypto {

using Bytes = std::span<const uint8_t>;

// BLAKE2s-256 of the concatenation of parts.
void hash(uint8_t out[32], std::initializer_list<Bytes> parts);
// HMAC over BLAKE2s-256.
void hmac(uint8_t out[32], Bytes key, std::initializer_list<Bytes> parts);
// Keyed BLAKE2s with a 16-byte output (key of 1 to 32 bytes).
void mac(uint8_t out[16], Bytes key, Bytes data);
// HKDF over HMAC-BLAKE2s: up to three 32-byte outputs (null ones are skipped).
void kdf(Bytes key, Bytes input, uint8_t* out1, uint8_t* out2 = nullptr, uint8_t* out3 = nullptr);

// A fresh clamped X25519 private key.
void generatePrivateKey(SecretKey& key);
PublicKey publicKeyOf(const SecretKey& priv);
// X25519; false when the result would be all zeros or the input is unusable.
bool x25519(SecretKey& shared, const SecretKey& priv, const PublicKey& pub);

// An X25519 private key held ready for key agreement: its public half is computed once, when it is made,
// so each agreement costs one scalar multiplication.
class DhKey {
 public:
  DhKey() = default;
  ~DhKey();
  DhKey(DhKey&& o) noexcept;
  DhKey& operator=(DhKey&& o) noexcept;
  static DhKey generate();
  static DhKey fromPrivate(const SecretKey& priv);
  bool present() const { return key_ != nullptr; }
  const PublicKey& publicKey() const { return pub_; }
  // As x25519 above.
  bool agree(SecretKey& shared, const PublicKey& peer) const;
  void clear();

 private:
  void* key_ = nullptr;  // the OpenSSL key, kept out of this header
  PublicKey pub_{};
};

// ChaCha20-Poly1305 with the nonce 0^32 || counter (little endian). out holds len + TagSize bytes;
// in and out may be the same buffer.
void seal(uint8_t* out, const uint8_t key[32], uint64_t counter, const uint8_t* in, size_t len, Bytes ad);
// in holds len bytes of ciphertext followed by the tag; out gets len bytes. False when not authentic.
bool open(uint8_t* out, const uint8_t key[32], uint64_t counter, const uint8_t* in, size_t len, Bytes ad);
// The same with a full 12-byte nonce (for test vectors).
void sealNonce(uint8_t* out, const uint8_t key[32], const uint8_t nonce[12], const uint8_t* in, size_t len,
               Bytes ad);
bool openNonce(uint8_t* out, const uint8_t key[32], const uint8_t nonce[12], const uint8_t* in, size_t len,
               Bytes ad);

// ChaCha20-Poly1305 for the packets of one session in one direction: the key goes into the cipher once and
// each packet sets only its nonce (the counter form above). Not for use by two threads at once.
class Aead {
 public:
  Aead(const uint8_t key[32], bool encrypt);
  ~Aead();
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;
  // out holds len + TagSize bytes; in and out may be the same buffer.
  void seal(uint8_t* out, uint64_t counter, const uint8_t* in, size_t len);
  // in holds len bytes of ciphertext followed by the tag; out gets len bytes. False when not authentic.
  bool open(uint8_t* out, uint64_t counter, const uint8_t* in, size_t len);

 private:
  void* ctx_;  // the OpenSSL cipher context, kept out of this header
};

// The ciphers of one key for threads that seal or open with it at once: a thread takes one for a run of packets
// and gives it back when done, so there are as many as threads ever used the key together. Every take passes
// the same key.
class AeadPool {
 public:
  class Lease {
   public:
    Lease(AeadPool& pool, std::unique_ptr<Aead> aead) : pool_(&pool), aead_(std::move(aead)) {}
    Lease(Lease&& o) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (aead_) pool_->put(std::move(aead_));
    }
    Aead& operator*() const { return *aead_; }
    Aead* operator->() const { return aead_.get(); }

   private:
    AeadPool* pool_;
    std::unique_ptr<Aead> aead_;
  };
  Lease take(const uint8_t key[32], bool encrypt);

 private:
  void put(std::unique_ptr<Aead> aead);
  std::mutex mu_;
  std::vector<std::unique_ptr<Aead>> free_;
};

void hchacha20(uint8_t out[32], const uint8_t key[32], const uint8_t nonce[16]);
void xseal(uint8_t* out, const uint8_t key[32], const uint8_t nonce[24], const uint8_t* in, size_t len, Bytes ad);
bool xopen(uint8_t* out, const uint8_t key[32], const uint8_t nonce[24], const uint8_t* in, size_t len, Bytes ad);

}  // namespace crypto
}  // namespace tormel::wireguard
