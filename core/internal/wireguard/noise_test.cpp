/*
 * Plays both ends of a WireGuard exchange in one process, then checks the replay filter, cookies,
 * address parsing and the allowed-IP table. parties builds two sides that hold each other's keys,
 * and messages pass between them as plain byte arrays, so a test can alter a byte on the way.
 * consumeInitiation returns its findings instead of storing them, so a test copies them into b's
 * Handshake before createResponse. The order is fixed: initiation, those copies, response, then
 * deriveKeys on both sides.
 */
#include "wireguard/noise.h"

#include <gtest/gtest.h>

#include "wireguard/allowed_ips.h"

namespace tormel::wireguard {
namespace {

struct Side {
  Identity id;
  PeerKeys peer;
  Handshake hs;
};

// Two parties that know each other, with an optional preshared key.
std::pair<Side, Side> parties(bool psk) {
  Side a, b;
  SecretKey ka, kb;
  crypto::generatePrivateKey(ka);
  crypto::generatePrivateKey(kb);
  a.id.set(ka);
  b.id.set(kb);
  a.peer.publicKey = b.id.publicKey;
  b.peer.publicKey = a.id.publicKey;
  // Each side combines its own private key with the other's public key. X25519 gives both the same
  // secret, which the handshake needs on either end.
  a.peer.staticSharedValid = crypto::x25519(a.peer.staticShared, a.id.privateKey, b.id.publicKey);
  b.peer.staticSharedValid = crypto::x25519(b.peer.staticShared, b.id.privateKey, a.id.publicKey);
  if (psk) {
    // One random key goes to both sides; drawing a second one for b would make the response fail.
    crypto::generatePrivateKey(a.peer.presharedKey);
    b.peer.presharedKey = a.peer.presharedKey;
  }
  return {std::move(a), std::move(b)};
}

TEST(Noise, HandshakeGivesMatchingTransportKeys) {
  for (auto [psk, prepared] : {std::pair{false, false}, {true, false}, {false, true}}) {
    SCOPED_TRACE(prepared ? "initiation made ahead" : psk ? "preshared key" : "plain");
    auto [a, b] = parties(psk);
    uint8_t init[InitiationSize], resp[ResponseSize];
    auto now = tai64n(std::chrono::system_clock::now());
    if (prepared)
      createInitiation(init, prepareInitiation(a.id, a.peer), a.hs, 7, now);
    else
      createInitiation(init, a.id, a.peer, a.hs, 7, now);
    // The lookup maps the decrypted initiator key to a precomputed static secret. It returns a
    // pointer into b, so b has to outlive the call; nullptr means the peer is unknown.
    auto c = consumeInitiation(init, b.id, [&](const PublicKey& pub) {
      return pub == a.id.publicKey ? &b.peer.staticShared : nullptr;
    });
    ASSERT_TRUE(c);
    EXPECT_EQ(c->peer, a.id.publicKey);
    EXPECT_EQ(c->senderIndex, 7u);
    // b's Handshake wasn't passed to consumeInitiation, so its progress is installed by hand.
    // createResponse continues from this chain key and hash, and a mismatch with a's would make
    // the response undecryptable.
    b.hs.state = Handshake::State::InitiationConsumed;
    b.hs.chainKey = c->chainKey;
    b.hs.hash = c->hash;
    b.hs.remoteEphemeral = c->ephemeral;
    b.hs.remoteIndex = c->senderIndex;
    ASSERT_TRUE(createResponse(resp, b.id, b.peer, b.hs, 9));
    // A response carries the sender's own index at offset 4 and echoes the initiator's at 8, so a
    // can match it to the handshake it began as 7.
    EXPECT_EQ(readLe32(resp + 4), 9u);
    EXPECT_EQ(readLe32(resp + 8), 7u);
    ASSERT_TRUE(consumeResponse(resp, a.id, a.peer, a.hs));
    EXPECT_EQ(a.hs.remoteIndex, 9u);
    SecretKey aSend, aRecv, bSend, bRecv;
    // The flag says who initiated. It swaps the two derived keys, so that one side's sending key
    // is the other's receiving key.
    deriveKeys(a.hs, true, aSend, aRecv);
    deriveKeys(b.hs, false, bSend, bRecv);
    EXPECT_TRUE(aSend == bRecv);
    EXPECT_TRUE(aRecv == bSend);
    EXPECT_FALSE(aSend == aRecv);
    // deriveKeys wipes the handshake it used, so the keys have to be taken from that one call.
    EXPECT_TRUE(a.hs.chainKey.isZero());
    EXPECT_EQ(a.hs.state, Handshake::State::Zeroed);
  }
}

TEST(Noise, MismatchedPresharedKeyOrTamperingFails) {
  auto [a, b] = parties(true);
  b.peer.presharedKey.data()[0] ^= 1;
  uint8_t init[InitiationSize], resp[ResponseSize];
  createInitiation(init, a.id, a.peer, a.hs, 1, tai64n(std::chrono::system_clock::now()));
  auto lookup = [&](const PublicKey& pub) { return pub == a.id.publicKey ? &b.peer.staticShared : nullptr; };
  auto c = consumeInitiation(init, b.id, lookup);
  ASSERT_TRUE(c);  // the preshared key only enters with the response
  b.hs.state = Handshake::State::InitiationConsumed;
  b.hs.chainKey = c->chainKey;
  b.hs.hash = c->hash;
  b.hs.remoteEphemeral = c->ephemeral;
  ASSERT_TRUE(createResponse(resp, b.id, b.peer, b.hs, 2));
  // A response that fails to authenticate must leave a's state alone, or a forged one could end a
  // handshake that the real response would still complete.
  EXPECT_FALSE(consumeResponse(resp, a.id, a.peer, a.hs));
  EXPECT_EQ(a.hs.state, Handshake::State::InitiationCreated);  // still waiting for a good one

  // One flipped bit in each region: the ephemeral key starts at 8, the encrypted static key at 40,
  // and the timestamp's tag covers 100 to 115.
  for (size_t at : {size_t(8), size_t(40), size_t(100), size_t(115)}) {
    uint8_t bad[InitiationSize];
    std::copy_n(init, InitiationSize, bad);
    bad[at] ^= 1;
    EXPECT_FALSE(consumeInitiation(bad, b.id, lookup)) << at;
  }
  // An unknown initiator is refused.
  EXPECT_FALSE(consumeInitiation(init, b.id, [](const PublicKey&) -> const SecretKey* { return nullptr; }));
}

TEST(Noise, TimestampsGrowWithTime) {
  auto t = std::chrono::system_clock::now();
  // The 40 ms step needs a resolution finer than whole seconds; the 2 s step moves the seconds
  // themselves.
  auto a = tai64n(t), b = tai64n(t + std::chrono::milliseconds(40)), c = tai64n(t + std::chrono::seconds(2));
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_EQ(a[0], 0x40);  // TAI64 label: 2^62 + seconds
}

TEST(Noise, ReplayFilter) {
  struct Step {
    uint64_t counter;
    bool accepted;
  };
  const uint64_t limit = 100000;
  // The steps run in order through one filter. They bracket the window: 900 is 8100 behind 9000
  // and passes, while 11000 is 9000 behind 20000 and fails. The limit itself is refused, so 99999
  // is the last usable counter.
  std::vector<Step> steps = {
      {0, true},    {0, false},  {1, true},     {3, true},        {2, true},     {3, false},
      {9000, true}, {1, false},  {900, true},   {8999, true},     {8999, false}, {20000, true},
      {12000, true}, {11000, false} /* beyond the window */,      {99999, true}, {100000, false},
  };
  ReplayFilter f;
  for (const auto& s : steps) EXPECT_EQ(f.accept(s.counter, limit), s.accepted) << s.counter;
}

TEST(Noise, CookieReplyRoundTrip) {
  auto [a, b] = parties(false);
  CookieGenerator gen;  // a's view of b
  // Both objects take b's key, because the MACs are keyed by the receiver's public key.
  gen.init(b.id.publicKey);
  CookieChecker check;  // b's checker
  check.init(b.id.publicKey);
  TimePoint now = std::chrono::steady_clock::now();
  auto refresh = std::chrono::milliseconds(120000);
  Endpoint src = *Endpoint::parse("10.0.0.1:5000");

  uint8_t init[InitiationSize];
  createInitiation(init, a.id, a.peer, a.hs, 1, tai64n(std::chrono::system_clock::now()));
  gen.addMacs({init, InitiationSize}, now, refresh);
  EXPECT_TRUE(check.checkMac1({init, InitiationSize}));
  // No cookie has been received yet, so the second MAC can't verify.
  EXPECT_FALSE(check.checkMac2({init, InitiationSize}, src, now, refresh));

  uint8_t reply[CookieReplySize];
  check.createReply(reply, {init, InitiationSize}, 1, src, now, refresh);
  EXPECT_EQ(readLe32(reply + 4), 1u);
  // The reply is bound to the first MAC of the message it answers, so it is consumed after addMacs
  // has run on that message. Running addMacs again then fills in the second MAC from the cookie.
  ASSERT_TRUE(gen.consumeReply(reply, now));
  gen.addMacs({init, InitiationSize}, now, refresh);
  EXPECT_TRUE(check.checkMac1({init, InitiationSize}));
  EXPECT_TRUE(check.checkMac2({init, InitiationSize}, src, now, refresh));
  // The cookie is bound to the source address and expires with the secret.
  EXPECT_FALSE(check.checkMac2({init, InitiationSize}, *Endpoint::parse("10.0.0.1:5001"), now, refresh));
  EXPECT_FALSE(check.checkMac2({init, InitiationSize}, src, now + refresh, refresh));

  reply[40] ^= 1;
  EXPECT_FALSE(gen.consumeReply(reply, now));
  init[3] = 0;
  init[20] ^= 1;
  EXPECT_FALSE(check.checkMac1({init, InitiationSize}));
}

TEST(Address, ParsesAndPrints) {
  struct Case {
    std::string text;
    bool endpoint;  // else a prefix
    std::string printed;  // empty: refused
  };
  std::vector<Case> cases = {
      {"10.0.0.1:51820", true, "10.0.0.1:51820"},
      {"[fd00::1]:53", true, "[fd00::1]:53"},
      {"[FD00:0::1]:1", true, "[fd00::1]:1"},
      {"fd00::1:53", true, ""},
      {"[10.0.0.1]:1", true, ""},
      {"10.0.0.1", true, ""},
      {"10.0.0.1:65536", true, ""},
      {"example.com:53", true, ""},
      {"10.0.0.1:", true, ""},
      {"10.1.2.3/8", false, "10.0.0.0/8"},
      {"0.0.0.0/0", false, "0.0.0.0/0"},
      {"::/0", false, "::/0"},
      {"fd00::ff/64", false, "fd00::/64"},
      {"10.0.0.0/33", false, ""},
      {"10.0.0.0", false, ""},
      {"10.0.0.0/", false, ""},
      {"fd00::/129", false, ""},
  };
  for (const auto& c : cases) {
    std::string got;
    if (c.endpoint) {
      if (auto e = Endpoint::parse(c.text)) got = e->toString();
    } else if (auto p = Prefix::parse(c.text)) {
      got = p->toString();
    }
    EXPECT_EQ(got, c.printed) << c.text;
  }
}

TEST(AllowedIps, LongestPrefixWinsAndOwnershipMoves) {
  AllowedIps<int> t;
  t.insert(*Prefix::parse("0.0.0.0/0"), 1);
  t.insert(*Prefix::parse("10.0.0.0/8"), 2);
  t.insert(*Prefix::parse("10.1.0.0/16"), 3);
  t.insert(*Prefix::parse("fd00::/8"), 4);
  EXPECT_EQ(t.lookup(*IpAddr::parse("192.168.1.1")), 1);
  EXPECT_EQ(t.lookup(*IpAddr::parse("10.2.0.1")), 2);
  EXPECT_EQ(t.lookup(*IpAddr::parse("10.1.200.1")), 3);
  EXPECT_EQ(t.lookup(*IpAddr::parse("fd12::1")), 4);
  // The IPv4 default route doesn't cover IPv6, and fe80 lies outside fd00::/8, so the lookup finds
  // nothing and gives 0.
  EXPECT_EQ(t.lookup(*IpAddr::parse("fe80::1")), 0);
  t.insert(*Prefix::parse("10.1.0.0/16"), 2);  // taken over
  EXPECT_EQ(t.lookup(*IpAddr::parse("10.1.200.1")), 2);
  EXPECT_TRUE(t.prefixesOf(3).empty());
  t.removeValue(2);
  EXPECT_EQ(t.lookup(*IpAddr::parse("10.1.200.1")), 1);
}

TEST(Address, PacketHeaders) {
  // 0x45 is version 4 with a header of five 32-bit words, 20 bytes; bytes 2 and 3 hold the total
  // length, 24.
  uint8_t v4[24] = {0x45, 0, 0, 24};
  v4[12] = 10, v4[15] = 1, v4[16] = 10, v4[19] = 2;
  auto a = packetAddrs(v4, sizeof v4);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->src.toString(), "10.0.0.1");
  EXPECT_EQ(a->dst.toString(), "10.0.0.2");
  EXPECT_EQ(a->length, 24u);
  EXPECT_TRUE(packetAddrs(v4, 32));   // padding after the packet
  EXPECT_FALSE(packetAddrs(v4, 23));  // shorter than it claims
  v4[3] = 10;
  EXPECT_FALSE(packetAddrs(v4, 24));  // claims less than a header
  // The IPv6 length field leaves out the fixed header: 8 + 40 gives 48.
  uint8_t v6[48] = {0x60, 0, 0, 0, 0, 8};
  auto b = packetAddrs(v6, sizeof v6);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->length, 48u);
  EXPECT_FALSE(packetAddrs(v6, 47));
  uint8_t other[40] = {0x50};
  EXPECT_FALSE(packetAddrs(other, sizeof other));
}

}  // namespace
}  // namespace tormel::wireguard
