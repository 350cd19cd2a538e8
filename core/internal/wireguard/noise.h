#pragma once
// The Noise_IKpsk2 handshake, its cookie messages and the transport keypairs.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "wireguard/address.h"
#include "wireguard/crypto.h"

namespace tormel::wireguard {

using TimePoint = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

enum MessageType : uint8_t { Initiation = 1, Response = 2, CookieReply = 3, Transport = 4 };

inline constexpr size_t InitiationSize = 148;
inline constexpr size_t ResponseSize = 92;
inline constexpr size_t CookieReplySize = 64;
inline constexpr size_t TransportHeaderSize = 16;
inline constexpr size_t TransportMinSize = TransportHeaderSize + TagSize;

using Tai64n = std::array<uint8_t, 12>;
Tai64n tai64n(WallTime t);

inline uint32_t readLe32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t readLe64(const uint8_t* p) { return uint64_t(readLe32(p)) | uint64_t(readLe32(p + 4)) << 32; }
inline void writeLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void writeLe64(uint8_t* p, uint64_t v) {
  writeLe32(p, static_cast<uint32_t>(v));
  writeLe32(p + 4, static_cast<uint32_t>(v >> 32));
}

// Our static key pair and the values derived from it once.
struct Identity {
  SecretKey privateKey;
  PublicKey publicKey{};
  crypto::DhKey key;  // the private key, ready for agreements
  bool present = false;
  void set(const SecretKey& priv);
  void clear();
};

// What a handshake needs to know of the peer.
struct PeerKeys {
  PublicKey publicKey{};
  SecretKey presharedKey;
  SecretKey staticShared;  // DH(our private, peer public), computed when either key changes
  bool staticSharedValid = false;
};

struct Handshake {
  enum class State { Zeroed, InitiationCreated, InitiationConsumed, ResponseCreated };
  State state = State::Zeroed;
  SecretKey chainKey;
  Bytes32 hash{};
  crypto::DhKey localEphemeral;
  PublicKey remoteEphemeral{};
  uint32_t localIndex = 0;
  uint32_t remoteIndex = 0;
  Tai64n latestTimestamp{};  // the newest initiation timestamp accepted from the peer
  TimePoint lastInitiationConsumed{};

  // Forgets the session in progress (not the replay records).
  void clear();
};

// Fills an initiation message (MACs excluded) and moves the handshake to InitiationCreated.
void createInitiation(uint8_t msg[InitiationSize], const Identity& self, const PeerKeys& peer, Handshake& hs,
                      uint32_t localIndex, const Tai64n& now);

// All of an initiation that needs no clock: a fresh ephemeral key and what follows from it and the two static
// keys. Made ahead of time, it leaves one small seal to the moment the initiation is sent. Used once.
struct PreparedInitiation {
  crypto::DhKey ephemeral;
  SecretKey chainKey, timestampKey;
  Bytes32 hash{};
  std::array<uint8_t, 80> body{};  // the ephemeral public key and the sealed static one
};
PreparedInitiation prepareInitiation(const Identity& self, const PeerKeys& peer);
void createInitiation(uint8_t msg[InitiationSize], PreparedInitiation prepared, Handshake& hs, uint32_t localIndex,
                      const Tai64n& now);

// A decrypted initiation, before the device checks the peer, its timestamp and its rate.
struct ConsumedInitiation {
  PublicKey peer{};
  PublicKey ephemeral{};
  SecretKey chainKey;
  Bytes32 hash{};
  Tai64n timestamp{};
  uint32_t senderIndex = 0;
};
// staticShared(peerPublic) returns the precomputed DH with that peer, or null when it is unknown.
template <class Lookup>
std::optional<ConsumedInitiation> consumeInitiation(const uint8_t msg[InitiationSize], const Identity& self,
                                                    Lookup&& staticShared);

// Fills a response (MACs excluded) for a consumed initiation; the handshake becomes ResponseCreated.
bool createResponse(uint8_t msg[ResponseSize], const Identity& self, const PeerKeys& peer, Handshake& hs,
                    uint32_t localIndex);

// Checks a response against our initiation; on success the handshake holds the final chaining key.
bool consumeResponse(const uint8_t msg[ResponseSize], const Identity& self, const PeerKeys& peer, Handshake& hs);

// The transport keys once the handshake is complete; the handshake is then cleared.
void deriveKeys(Handshake& hs, bool initiator, SecretKey& send, SecretKey& receive);

// Sliding window of received counters.
class ReplayFilter {
 public:
  // True the first time a counter below limit shows up within the window.
  bool accept(uint64_t counter, uint64_t limit);

 private:
  static constexpr uint64_t Blocks = 128;
  static constexpr uint64_t Window = (Blocks - 1) * 64;
  uint64_t last_ = 0;
  std::array<uint64_t, Blocks> bits_{};
};

struct Keypair {
  SecretKey sendKey, receiveKey;
  // Ciphers with the keys loaded, for the threads of the data path.
  crypto::AeadPool sealers, openers;
  std::atomic<uint64_t> sendCounter{0};
  std::mutex replayMu;
  ReplayFilter replay;
  TimePoint created{};
  bool initiator = false;
  uint32_t localIndex = 0, remoteIndex = 0;
};

// Checks MACs of messages sent to us and makes cookie replies (one per device).
class CookieChecker {
 public:
  void init(const PublicKey& self);
  bool checkMac1(std::span<const uint8_t> msg) const;
  bool checkMac2(std::span<const uint8_t> msg, const Endpoint& src, TimePoint now, std::chrono::milliseconds refresh);
  void createReply(uint8_t out[CookieReplySize], std::span<const uint8_t> msg, uint32_t receiverIndex,
                   const Endpoint& src, TimePoint now, std::chrono::milliseconds refresh);

 private:
  void cookieFor(uint8_t out[16], const Endpoint& src, TimePoint now, std::chrono::milliseconds refresh);
  Bytes32 mac1Key_{}, cookieKey_{};
  std::mutex mu_;
  SecretKey secret_;
  TimePoint secretSet_{};
  bool secretValid_ = false;
};

// Adds MACs to messages we send to one peer and keeps the cookie that peer gave us.
class CookieGenerator {
 public:
  void init(const PublicKey& peer);
  void addMacs(std::span<uint8_t> msg, TimePoint now, std::chrono::milliseconds cookieLife);
  bool consumeReply(const uint8_t msg[CookieReplySize], TimePoint now);

 private:
  Bytes32 mac1Key_{}, cookieKey_{};
  std::mutex mu_;
  Secret<16> cookie_;
  TimePoint cookieSet_{};
  bool hasCookie_ = false;
  std::array<uint8_t, 16> lastMac1_{};
  bool hasLastMac1_ = false;
};

// ---- template body ----
namespace noise_detail {
void initialHash(uint8_t chain[32], uint8_t hash[32], const PublicKey& responder);
void mixHash(uint8_t hash[32], std::span<const uint8_t> data);
}  // namespace noise_detail

template <class Lookup>
std::optional<ConsumedInitiation> consumeInitiation(const uint8_t msg[InitiationSize], const Identity& self,
                                                    Lookup&& staticShared) {
  using namespace noise_detail;
  if (!self.present) return std::nullopt;
  ConsumedInitiation r;
  uint8_t* chain = r.chainKey.data();
  uint8_t* hash = r.hash.data();
  initialHash(chain, hash, self.publicKey);
  std::copy(msg + 8, msg + 40, r.ephemeral.begin());
  crypto::kdf({chain, 32}, {r.ephemeral.data(), 32}, chain);
  mixHash(hash, {r.ephemeral.data(), 32});
  SecretKey dh, key;
  if (!self.key.agree(dh, r.ephemeral)) return std::nullopt;
  crypto::kdf({chain, 32}, dh.span(), chain, key.data());
  if (!crypto::open(r.peer.data(), key.data(), 0, msg + 40, 32, {hash, 32})) return std::nullopt;
  mixHash(hash, {msg + 40, 48});
  const SecretKey* ss = staticShared(r.peer);
  if (!ss) return std::nullopt;
  crypto::kdf({chain, 32}, ss->span(), chain, key.data());
  if (!crypto::open(r.timestamp.data(), key.data(), 0, msg + 88, 12, {hash, 32})) return std::nullopt;
  mixHash(hash, {msg + 88, 28});
  r.senderIndex = readLe32(msg + 4);
  return r;
}

}  // namespace tormel::wireguard
