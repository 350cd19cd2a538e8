/*
 * Carries out the WireGuard handshake up to the transport keys and guards it with MACs, cookies
 * and a replay window. Both ends feed the same inputs in the same order through a chaining key and
 * a running hash, so a step moved on one end makes a later seal fail to open on the other. The
 * initiator goes through prepareInitiation, createInitiation and consumeResponse, the responder
 * through consumeInitiation and createResponse, and both finish with deriveKeys. The message
 * builders leave the MAC bytes zero, so addMacs has to come after them.
 */
#include "wireguard/noise.h"

#include <cstring>
#include <string_view>

namespace tormel::wireguard {
namespace {

constexpr std::string_view Construction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view Identifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
constexpr std::string_view LabelMac1 = "mac1----";
constexpr std::string_view LabelCookie = "cookie--";

std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

struct InitialState {
  uint8_t chain[32];
  uint8_t hash[32];
  InitialState() {
    crypto::hash(chain, {bytesOf(Construction)});
    crypto::hash(hash, {{chain, 32}, bytesOf(Identifier)});
  }
};

const InitialState& initial() {
  // Built on first use and only once, even when threads race for it, since these two hashes are
  // the same for every handshake.
  static const InitialState s;
  return s;
}

}  // namespace

namespace noise_detail {
// Both ends must pass the responder's key: the initiator gives its peer's, and consumeInitiation
// gives our own.
void initialHash(uint8_t chain[32], uint8_t hash[32], const PublicKey& responder) {
  std::memcpy(chain, initial().chain, 32);
  crypto::hash(hash, {{initial().hash, 32}, {responder.data(), 32}});
}
void mixHash(uint8_t hash[32], std::span<const uint8_t> data) { crypto::hash(hash, {{hash, 32}, data}); }
}  // namespace noise_detail

using namespace noise_detail;

// Clearing the low 24 bits leaves steps of 16777216 ns, about 17 ms: 20000000 ns becomes 16777216,
// and two times within one step give equal stamps.
Tai64n tai64n(WallTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  uint64_t secs = 0x400000000000000aULL + static_cast<uint64_t>(ns / 1000000000);
  // Coarse nanoseconds: the exact clock of this host is nobody's business.
  uint32_t nanos = static_cast<uint32_t>(ns % 1000000000) & ~uint32_t(0xffffff);
  Tai64n out;
  // Big-endian, so comparing two stamps byte by byte also orders them by time.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(secs >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<uint8_t>(nanos >> (24 - 8 * i));
  return out;
}

void Identity::set(const SecretKey& priv) {
  privateKey = priv;
  key = crypto::DhKey::fromPrivate(priv);
  publicKey = key.publicKey();
  present = true;
}

void Identity::clear() {
  privateKey.clear();
  key.clear();
  publicKey.fill(0);
  present = false;
}

void Handshake::clear() {
  state = State::Zeroed;
  chainKey.clear();
  secureZero(hash.data(), hash.size());
  localEphemeral.clear();
  remoteEphemeral.fill(0);
  localIndex = 0;
  remoteIndex = 0;
}

// Uses peer.staticShared as it stands, so the caller must have computed it for these two static
// keys beforehand.
PreparedInitiation prepareInitiation(const Identity& self, const PeerKeys& peer) {
  PreparedInitiation p;
  uint8_t* chain = p.chainKey.data();
  uint8_t* hash = p.hash.data();
  initialHash(chain, hash, peer.publicKey);
  p.ephemeral = crypto::DhKey::generate();
  const PublicKey& eph = p.ephemeral.publicKey();
  std::memcpy(p.body.data(), eph.data(), 32);
  crypto::kdf({chain, 32}, {eph.data(), 32}, chain);
  mixHash(hash, {eph.data(), 32});
  SecretKey dh, key;
  p.ephemeral.agree(dh, peer.publicKey);
  crypto::kdf({chain, 32}, dh.span(), chain, key.data());
  // The 32-byte key and its 16-byte tag fill the 80-byte body after the ephemeral key. Nonce 0 is
  // fine because the key comes from a fresh ephemeral and seals once.
  crypto::seal(p.body.data() + 32, key.data(), 0, self.publicKey.data(), 32, {hash, 32});
  // The hash takes in the sealed bytes, which the receiver can mix in the same way.
  mixHash(hash, {p.body.data() + 32, 48});
  crypto::kdf({chain, 32}, peer.staticShared.span(), chain, p.timestampKey.data());
  return p;
}

void createInitiation(uint8_t msg[InitiationSize], PreparedInitiation prepared, Handshake& hs, uint32_t localIndex,
                      const Tai64n& now) {
  // Zeroes the reserved bytes and the MAC space. The layout is 8 bytes of header, 80 of body and
  // 28 of sealed timestamp, which leaves bytes 116 to 147 for the two MACs.
  std::memset(msg, 0, InitiationSize);
  msg[0] = Initiation;
  writeLe32(msg + 4, localIndex);
  std::memcpy(msg + 8, prepared.body.data(), prepared.body.size());
  hs.chainKey = prepared.chainKey;
  hs.hash = prepared.hash;
  hs.localEphemeral = std::move(prepared.ephemeral);
  crypto::seal(msg + 88, prepared.timestampKey.data(), 0, now.data(), 12, {hs.hash.data(), 32});
  mixHash(hs.hash.data(), {msg + 88, 28});
  hs.localIndex = localIndex;
  hs.remoteIndex = 0;
  hs.state = Handshake::State::InitiationCreated;
}

void createInitiation(uint8_t msg[InitiationSize], const Identity& self, const PeerKeys& peer, Handshake& hs,
                      uint32_t localIndex, const Tai64n& now) {
  createInitiation(msg, prepareInitiation(self, peer), hs, localIndex, now);
}

bool createResponse(uint8_t msg[ResponseSize], const Identity&, const PeerKeys& peer, Handshake& hs,
                    uint32_t localIndex) {
  if (hs.state != Handshake::State::InitiationConsumed) return false;
  std::memset(msg, 0, ResponseSize);
  msg[0] = Response;
  writeLe32(msg + 4, localIndex);
  writeLe32(msg + 8, hs.remoteIndex);
  uint8_t* chain = hs.chainKey.data();
  uint8_t* hash = hs.hash.data();
  hs.localEphemeral = crypto::DhKey::generate();
  const PublicKey& eph = hs.localEphemeral.publicKey();
  std::memcpy(msg + 12, eph.data(), 32);
  crypto::kdf({chain, 32}, {eph.data(), 32}, chain);
  mixHash(hash, {eph.data(), 32});
  SecretKey dh;
  if (!hs.localEphemeral.agree(dh, hs.remoteEphemeral)) return false;
  crypto::kdf({chain, 32}, dh.span(), chain);
  if (!hs.localEphemeral.agree(dh, peer.publicKey)) return false;
  crypto::kdf({chain, 32}, dh.span(), chain);
  uint8_t tau[32];
  SecretKey key;
  // The preshared key goes in last and yields three values: the next chaining key, tau for the
  // hash, and the key for the seal below.
  crypto::kdf({chain, 32}, peer.presharedKey.span(), chain, tau, key.data());
  mixHash(hash, {tau, 32});
  secureZero(tau, sizeof tau);
  // Nothing is encrypted here. The 16-byte tag alone proves that the responder reached the same
  // key and hash.
  crypto::seal(msg + 44, key.data(), 0, nullptr, 0, {hash, 32});
  mixHash(hash, {msg + 44, 16});
  hs.localIndex = localIndex;
  hs.state = Handshake::State::ResponseCreated;
  return true;
}

bool consumeResponse(const uint8_t msg[ResponseSize], const Identity& self, const PeerKeys& peer, Handshake& hs) {
  if (hs.state != Handshake::State::InitiationCreated) return false;
  // Works on copies until the tag has been checked, so a forged or damaged response leaves the
  // handshake as it was and the real one can still be accepted.
  SecretKey chainKey = hs.chainKey;
  Bytes32 hashValue = hs.hash;
  uint8_t* chain = chainKey.data();
  uint8_t* hash = hashValue.data();
  PublicKey eph;
  std::memcpy(eph.data(), msg + 12, 32);
  crypto::kdf({chain, 32}, {eph.data(), 32}, chain);
  mixHash(hash, {eph.data(), 32});
  SecretKey dh;
  // The same two agreements as in createResponse, seen from the other side: first both ephemeral
  // keys, then the responder's ephemeral with our static key.
  if (!hs.localEphemeral.agree(dh, eph)) return false;
  crypto::kdf({chain, 32}, dh.span(), chain);
  if (!self.key.agree(dh, eph)) return false;
  crypto::kdf({chain, 32}, dh.span(), chain);
  uint8_t tau[32];
  SecretKey key;
  crypto::kdf({chain, 32}, peer.presharedKey.span(), chain, tau, key.data());
  mixHash(hash, {tau, 32});
  secureZero(tau, sizeof tau);
  // The plaintext has no bytes, but a C++ array needs at least one.
  uint8_t empty[1];
  if (!crypto::open(empty, key.data(), 0, msg + 44, 0, {hash, 32})) return false;
  mixHash(hash, {msg + 44, 16});
  hs.chainKey = chainKey;
  hs.hash = hashValue;
  hs.remoteEphemeral = eph;
  hs.remoteIndex = readLe32(msg + 4);
  secureZero(hashValue.data(), 32);
  return true;
}

void deriveKeys(Handshake& hs, bool initiator, SecretKey& send, SecretKey& receive) {
  SecretKey first, second;
  crypto::kdf(hs.chainKey.span(), {}, first.data(), second.data());
  // The roles swap the two keys, so what one end sends with is what the other receives with.
  send = initiator ? first : second;
  receive = initiator ? second : first;
  Tai64n ts = hs.latestTimestamp;
  TimePoint last = hs.lastInitiationConsumed;
  hs.clear();
  hs.latestTimestamp = ts;
  hs.lastInitiationConsumed = last;
}

// The bits form a ring of 128 blocks of 64 counters, and the window is one block less (8128)
// because the newest block is only partly filled. With last_ at 10000, counter 1872 is still
// looked up and 1871 is refused. Accepting marks the counter at once.
bool ReplayFilter::accept(uint64_t counter, uint64_t limit) {
  if (counter >= limit) return false;
  uint64_t block = counter >> 6;
  if (counter > last_) {
    uint64_t current = last_ >> 6;
    uint64_t diff = block - current;
    if (diff > Blocks) diff = Blocks;
    // Blocks entered anew still hold bits from an earlier lap and must be cleared. Going from 100
    // to 300 moves from block 1 to block 4 and clears 2, 3 and 4; a longer jump clears the whole
    // ring once.
    for (uint64_t i = 1; i <= diff; ++i) bits_[(current + i) % Blocks] = 0;
    last_ = counter;
  } else if (last_ - counter > Window) {
    return false;
  }
  uint64_t& word = bits_[block % Blocks];
  uint64_t bit = uint64_t(1) << (counter & 63);
  if (word & bit) return false;
  word |= bit;
  return true;
}

// ---- cookies ----

void CookieChecker::init(const PublicKey& self) {
  crypto::hash(mac1Key_.data(), {bytesOf(LabelMac1), {self.data(), 32}});
  crypto::hash(cookieKey_.data(), {bytesOf(LabelCookie), {self.data(), 32}});
  std::lock_guard lk(mu_);
  secretValid_ = false;
  secret_.clear();
}

bool CookieChecker::checkMac1(std::span<const uint8_t> msg) const {
  uint8_t m[16];
  // The two MACs are the last 32 bytes. The message must be at least that long, or this
  // subtraction wraps around.
  size_t at = msg.size() - 32;
  crypto::mac(m, {mac1Key_.data(), 32}, msg.first(at));
  return equalConstantTime(m, msg.data() + at, 16);
}

void CookieChecker::cookieFor(uint8_t out[16], const Endpoint& src, TimePoint now,
                              std::chrono::milliseconds refresh) {
  std::lock_guard lk(mu_);
  if (!secretValid_ || now - secretSet_ >= refresh) {
    randomBytes(secret_.data(), 32);
    secretSet_ = now;
    secretValid_ = true;
  }
  // Room for a 16-byte IPv6 address and the port; IPv4 uses 6 bytes. The cookie follows from the
  // secret and the source, so nothing is stored for each sender.
  uint8_t a[18];
  size_t n = src.addr.size();
  std::memcpy(a, src.addr.bytes.data(), n);
  a[n] = static_cast<uint8_t>(src.port >> 8);
  a[n + 1] = static_cast<uint8_t>(src.port);
  crypto::mac(out, secret_.span(), {a, n + 2});
}

bool CookieChecker::checkMac2(std::span<const uint8_t> msg, const Endpoint& src, TimePoint now,
                              std::chrono::milliseconds refresh) {
  {
    std::lock_guard lk(mu_);
    // Checked before cookieFor, which would make a new secret that no cookie handed out earlier
    // could match. The lock ends with this block because cookieFor takes the same mutex.
    if (!secretValid_ || now - secretSet_ >= refresh) return false;
  }
  uint8_t cookie[16], m[16];
  cookieFor(cookie, src, now, refresh);
  size_t at = msg.size() - 16;
  crypto::mac(m, {cookie, 16}, msg.first(at));
  secureZero(cookie, 16);
  return equalConstantTime(m, msg.data() + at, 16);
}

void CookieChecker::createReply(uint8_t out[CookieReplySize], std::span<const uint8_t> msg, uint32_t receiverIndex,
                                const Endpoint& src, TimePoint now, std::chrono::milliseconds refresh) {
  std::memset(out, 0, CookieReplySize);
  out[0] = CookieReply;
  writeLe32(out + 4, receiverIndex);
  randomBytes(out + 8, 24);
  uint8_t cookie[16];
  cookieFor(cookie, src, now, refresh);
  // The sender's mac1 is authenticated along with the cookie, which ties the reply to that one
  // message.
  const uint8_t* mac1 = msg.data() + msg.size() - 32;
  crypto::xseal(out + 32, cookieKey_.data(), out + 8, cookie, 16, {mac1, 16});
  secureZero(cookie, 16);
}

void CookieGenerator::init(const PublicKey& peer) {
  // The same labels and key as in the peer's CookieChecker::init, so both ends hold equal MAC
  // keys.
  crypto::hash(mac1Key_.data(), {bytesOf(LabelMac1), {peer.data(), 32}});
  crypto::hash(cookieKey_.data(), {bytesOf(LabelCookie), {peer.data(), 32}});
  std::lock_guard lk(mu_);
  hasCookie_ = false;
  hasLastMac1_ = false;
  cookie_.clear();
}

void CookieGenerator::addMacs(std::span<uint8_t> msg, TimePoint now, std::chrono::milliseconds cookieLife) {
  // In a 148-byte initiation these are 116 and 132. The second MAC covers the first, so the order
  // of the two steps matters.
  size_t mac1At = msg.size() - 32, mac2At = msg.size() - 16;
  crypto::mac(msg.data() + mac1At, {mac1Key_.data(), 32}, msg.first(mac1At));
  std::lock_guard lk(mu_);
  // Kept because consumeReply can open a cookie reply only with the mac1 of the message it
  // answers.
  std::memcpy(lastMac1_.data(), msg.data() + mac1At, 16);
  hasLastMac1_ = true;
  if (hasCookie_ && now - cookieSet_ < cookieLife)
    crypto::mac(msg.data() + mac2At, cookie_.span(), msg.first(mac2At));
  else
    std::memset(msg.data() + mac2At, 0, 16);
}

bool CookieGenerator::consumeReply(const uint8_t msg[CookieReplySize], TimePoint now) {
  std::lock_guard lk(mu_);
  if (!hasLastMac1_) return false;
  // Opened into a temporary, so a reply that fails leaves the current cookie in place.
  Secret<16> cookie;
  if (!crypto::xopen(cookie.data(), cookieKey_.data(), msg + 8, msg + 32, 16, {lastMac1_.data(), 16})) return false;
  cookie_ = cookie;
  cookieSet_ = now;
  hasCookie_ = true;
  return true;
}

}  // namespace tormel::wireguard
