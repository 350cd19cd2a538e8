#pragma once
// The few primitives the core needs, over OpenSSL 3.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"

namespace tormel::crypto {

using Key32 = std::array<uint8_t, 32>;
using Sig64 = std::array<uint8_t, 64>;
using Digest = std::array<uint8_t, 32>;

inline std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

Digest sha256(std::span<const uint8_t> data);
inline Digest sha256(std::string_view s) { return sha256(bytesOf(s)); }
// Lower-case hex SHA-256 of the text.
std::string sha256Hex(std::string_view s);

// Fills out from the system's cryptographic random source.
Status randomBytes(std::span<uint8_t> out);

// X25519: the public key of a raw 32-byte private key (clamping is the function's business).
Result<Key32> x25519Public(const Key32& privateKey);
Result<Key32> x25519Shared(const Key32& privateKey, const Key32& peerPublic);

// Ed25519 from its 32-byte seed.
Result<Key32> ed25519Public(const Key32& seed);
Result<Sig64> ed25519Sign(const Key32& seed, std::span<const uint8_t> message);
bool ed25519Verify(const Key32& publicKey, std::span<const uint8_t> message, std::span<const uint8_t> signature);

// Equal length and equal bytes, in time independent of where they differ.
bool constantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);
inline bool constantTimeEqual(std::string_view a, std::string_view b) { return constantTimeEqual(bytesOf(a), bytesOf(b)); }

// Overwrites memory the compiler may not optimise away.
void wipe(std::span<uint8_t> data);
inline void wipe(std::string& s) { wipe(std::span(reinterpret_cast<uint8_t*>(s.data()), s.size())); }

}  // namespace tormel::crypto
