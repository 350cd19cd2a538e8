/*
 * Checks the primitives of crypto.h in two ways: against fixed known answers written as hex, and
 * against each other where two calls must agree, such as the counter and full-nonce forms of seal
 * or the one-shot and session ciphers. The authenticated ciphers are also opened again, and
 * altered input must be refused. Small helpers turn hex and text into bytes for the calls, and
 * results back into hex for comparison.
 */
#include "wireguard/crypto.h"

#include <gtest/gtest.h>

#include <string>

#include "base/encoding.h"

namespace tormel::wireguard {
namespace {

Bytes hex(std::string_view s) { return *hexDecode(s); }
std::string hexOf(const uint8_t* p, size_t n) { return hexEncode({p, n}); }
// A view, not a copy: the text must outlive the call that reads it. A literal's closing NUL is
// left out, so "abc" gives three bytes.
crypto::Bytes bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

const std::string Sunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be "
    "it.";

TEST(Crypto, Blake2sMatchesRfc7693) {
  uint8_t out[32];
  crypto::hash(out, {bytes("abc")});
  EXPECT_EQ(hexOf(out, 32), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // The same text fed in parts hashes the same.
  crypto::hash(out, {bytes("a"), bytes(""), bytes("bc")});
  EXPECT_EQ(hexOf(out, 32), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
}

// Expected values from an independent BLAKE2s (Python's hashlib, which matches the reference known answers).
TEST(Crypto, KeyedBlake2sWithShortOutput) {
  Bytes key32 = hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  Bytes key16(key32.begin(), key32.begin() + 16);
  Bytes data(64);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  uint8_t out[16];
  crypto::mac(out, key32, {});
  EXPECT_EQ(hexOf(out, 16), "9536f9b267655743dee97b8a670f9f53");
  crypto::mac(out, key16, data);  // the cookie's form: 16-byte key
  EXPECT_EQ(hexOf(out, 16), "dd55c51c98f8ab96ed272882941f0b6a");
}

TEST(Crypto, HmacBlake2s) {
  Bytes key = hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  uint8_t out[32];
  // The parts join into one nine-byte message. The key is shorter than the 64-byte block, so HMAC
  // pads it instead of hashing it first.
  crypto::hmac(out, key, {bytes("Wire"), bytes("Guard")});
  EXPECT_EQ(hexOf(out, 32), "5415924543576b3f5ee867c94e1aab70586d33b32fae3fccd2c635b3e1d7198d");
}

TEST(Crypto, ChaCha20Poly1305MatchesRfc8439) {
  Bytes key = hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  Bytes nonce = hex("070000004041424344454647");
  Bytes ad = hex("50515253c0c1c2c3c4c5c6c7");
  std::string want =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e060b"
      "2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586"
      "cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691";
  std::vector<uint8_t> out(Sunscreen.size() + TagSize);
  crypto::sealNonce(out.data(), key.data(), nonce.data(), bytes(Sunscreen).data(), Sunscreen.size(), ad);
  EXPECT_EQ(hexEncode(out), want);

  std::vector<uint8_t> back(Sunscreen.size());
  ASSERT_TRUE(crypto::openNonce(back.data(), key.data(), nonce.data(), out.data(), Sunscreen.size(), ad));
  EXPECT_EQ(std::string(back.begin(), back.end()), Sunscreen);

  // Any flipped bit of ciphertext, tag or associated data is refused.
  for (size_t at : {size_t(0), Sunscreen.size() - 1, Sunscreen.size(), out.size() - 1}) {
    // With 114 bytes of text, at takes 0, 113, 114 and 129: the first and last bytes of the
    // ciphertext, then of the tag. Each round starts from a fresh copy, so one flipped bit is the
    // sole difference.
    auto bad = out;
    bad[at] ^= 1;
    EXPECT_FALSE(crypto::openNonce(back.data(), key.data(), nonce.data(), bad.data(), Sunscreen.size(), ad)) << at;
  }
  Bytes otherAd = ad;
  otherAd[0] ^= 1;
  EXPECT_FALSE(crypto::openNonce(back.data(), key.data(), nonce.data(), out.data(), Sunscreen.size(), otherAd));
}

TEST(Crypto, CounterNonceIsLittleEndianAfterFourZeroBytes) {
  Bytes key = hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  // Four zero bytes, then 0x0123456789abcdef with its lowest byte, ef, first.
  Bytes nonce = hex("00000000efcdab8967452301");
  uint8_t a[5 + TagSize], b[5 + TagSize];
  crypto::seal(a, key.data(), 0x0123456789abcdefULL, bytes("hello").data(), 5, {});
  crypto::sealNonce(b, key.data(), nonce.data(), bytes("hello").data(), 5, {});
  EXPECT_EQ(hexOf(a, sizeof a), hexOf(b, sizeof b));
  // In place, as the data path does it.
  uint8_t buf[5 + TagSize] = {'h', 'e', 'l', 'l', 'o'};
  crypto::seal(buf, key.data(), 0x0123456789abcdefULL, buf, 5, {});
  EXPECT_EQ(hexOf(buf, sizeof buf), hexOf(a, sizeof a));
  ASSERT_TRUE(crypto::open(buf, key.data(), 0x0123456789abcdefULL, buf, 5, {}));
  EXPECT_EQ(std::string(buf, buf + 5), "hello");
  EXPECT_FALSE(crypto::open(a, key.data(), 1, a, 5, {}));
}

// A session's cipher keeps its key across packets: each one still matches the one-shot form, also after a
// refused packet and between lengths, in place or not.
TEST(Crypto, SessionAeadMatchesOneShotPacketAfterPacket) {
  Bytes key = hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  // The direction is fixed when an Aead is made, so sealing and opening take one object each.
  crypto::Aead sealer(key.data(), true), opener(key.data(), false);
  // Lengths go from an empty packet, which is a bare tag, up to 1420 and down again, so state left
  // by a longer packet would show in a shorter one. The fourth counter is 2^63 - 1.
  for (auto [counter, len] : {std::pair<uint64_t, size_t>{0, 0}, {1, 1420}, {2, 5}, {~uint64_t(0) >> 1, 64}, {3, 1}}) {
    SCOPED_TRACE(counter);
    std::vector<uint8_t> plain(len), want(len + TagSize), got(len + TagSize);
    for (size_t i = 0; i < len; ++i) plain[i] = static_cast<uint8_t>(i * 7 + counter);
    crypto::seal(want.data(), key.data(), counter, plain.data(), len, {});
    sealer.seal(got.data(), counter, plain.data(), len);
    EXPECT_EQ(got, want);
    auto bad = got;
    bad[len] ^= 1;  // the tag
    // The spare byte gives back real storage even when len is 0.
    std::vector<uint8_t> back(len + 1);
    EXPECT_FALSE(opener.open(back.data(), counter, bad.data(), len));
    // Intact bytes under the wrong counter. The in-place open comes last because it overwrites the
    // ciphertext in got.
    EXPECT_FALSE(opener.open(back.data(), counter + 1, got.data(), len));
    ASSERT_TRUE(opener.open(got.data(), counter, got.data(), len));
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + static_cast<long>(len)), plain);
  }
}

TEST(Crypto, HChaCha20MatchesXChaChaDraft) {
  Bytes key = hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  Bytes nonce = hex("000000090000004a0000000031415927");
  uint8_t out[32];
  crypto::hchacha20(out, key.data(), nonce.data());
  EXPECT_EQ(hexOf(out, 32), "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");
}

TEST(Crypto, XChaCha20Poly1305MatchesXChaChaDraft) {
  Bytes key = hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  // HChaCha20 takes the first 16 of these 24 bytes to derive a subkey; the last 8 go into the
  // nonce of the ChaCha20-Poly1305 underneath.
  Bytes nonce = hex("404142434445464748494a4b4c4d4e4f5051525354555657");
  Bytes ad = hex("50515253c0c1c2c3c4c5c6c7");
  std::string want =
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54c2"
      "16cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c97637da9768812f615c6"
      "8b13b52e"
      "c0875924c1c7987947deafd8780acf49";
  std::vector<uint8_t> out(Sunscreen.size() + TagSize);
  crypto::xseal(out.data(), key.data(), nonce.data(), bytes(Sunscreen).data(), Sunscreen.size(), ad);
  EXPECT_EQ(hexEncode(out), want);
  std::vector<uint8_t> back(Sunscreen.size());
  ASSERT_TRUE(crypto::xopen(back.data(), key.data(), nonce.data(), out.data(), Sunscreen.size(), ad));
  EXPECT_EQ(std::string(back.begin(), back.end()), Sunscreen);
  out[3] ^= 0x80;
  EXPECT_FALSE(crypto::xopen(back.data(), key.data(), nonce.data(), out.data(), Sunscreen.size(), ad));
}

TEST(Crypto, X25519AgreesAndRefusesLowOrderPoints) {
  SecretKey a, b, ab, ba;
  crypto::generatePrivateKey(a);
  crypto::generatePrivateKey(b);
  // Each side joins its own private key with the other's public one. The keys are random, so what
  // is checked is that the two results match, not a fixed value.
  ASSERT_TRUE(crypto::x25519(ab, a, crypto::publicKeyOf(b)));
  ASSERT_TRUE(crypto::x25519(ba, b, crypto::publicKeyOf(a)));
  EXPECT_TRUE(ab == ba);
  PublicKey zero{};  // a low-order point: the shared secret would be all zeros
  SecretKey out;
  EXPECT_FALSE(crypto::x25519(out, a, zero));
  // A SecretKey starts as zeros, so this catches a refusal that still leaves bytes in out.
  EXPECT_TRUE(out.isZero());
}

TEST(Crypto, RfcX25519Vector) {
  // RFC 7748 section 6.1.
  SecretKey alice;
  Bytes priv = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  // The private key is given unclamped: its first byte 0x77 would be 0x70 after clamping. The
  // public key matches only if the scalar is clamped on the way.
  std::copy(priv.begin(), priv.end(), alice.data());
  PublicKey pub = crypto::publicKeyOf(alice);
  EXPECT_EQ(hexOf(pub.data(), 32), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
}

TEST(Crypto, SecretsCompareAndClear) {
  SecretKey a, b;
  crypto::generatePrivateKey(a);
  b = a;
  EXPECT_TRUE(a == b);
  // Only the last of the 32 bytes differs, so the comparison has to reach the end. b holds its own
  // copy, so a keeps its value.
  b.data()[31] ^= 1;
  EXPECT_FALSE(a == b);
  a.clear();
  EXPECT_TRUE(a.isZero());
}

}  // namespace
}  // namespace tormel::wireguard
