/*
 * Checks the base64 and hex conversions and, built on them, the cryptographic functions. Known
 * answers written in hex are decoded into keys, passed through the functions, and compared again
 * as hex, so a fault in the hex code would show in the crypto tests as well.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

#include "base/crypto.h"

namespace tormel {
namespace {

TEST(Base64, EncodesWithPadding) {
  struct Case {
    // The inputs cover every remainder modulo 3, and the last one reaches the "/" character with
    // bytes above 127.
    std::string in, want;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe", "//4="}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.in), c.want);
    auto back = base64Decode(c.want);
    ASSERT_TRUE(back) << c.want;
    EXPECT_EQ(std::string(back->begin(), back->end()), c.in);
  }
}

TEST(Base64, StrictDecoderRefusesNonCanonicalText) {
  // Each text breaks one rule or more: incomplete groups, white space, stray low bits ("Zh==",
  // "Zm9="), padding too early or before more data, a foreign character, and the URL-safe
  // alphabet.
  for (std::string bad : {"Zg", "Zg=", "Zg==\n", " Zg==", "Zh==", "Zm9=", "Z===", "Zg==Zg==", "Zm9v!A==", "-_8="}) {
    EXPECT_FALSE(base64Decode(bad)) << bad;
  }
  // A 32-byte key is exactly 32 bytes back (OpenSSL's block decoder would say 33).
  std::string key44 = base64Encode(std::string(32, '\x01'));
  ASSERT_EQ(key44.size(), 44u);
  EXPECT_EQ(base64Decode(key44)->size(), 32u);
}

TEST(Hex, RoundTripAndErrors) {
  uint8_t d[] = {0x00, 0xab, 0xff};
  EXPECT_EQ(hexEncode(d), "00abff");
  // Mixed case is accepted on input, though the encoder writes lower case only.
  EXPECT_EQ(*hexDecode("00ABff"), Bytes(d, d + 3));
  EXPECT_FALSE(hexDecode("abc"));
  EXPECT_FALSE(hexDecode("zz"));
}

TEST(Crypto, Sha256KnownAnswer) {
  EXPECT_EQ(crypto::sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(crypto::sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Crypto, Ed25519Rfc8032Test1) {
  auto seed = hexDecode("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  crypto::Key32 k;
  std::copy(seed->begin(), seed->end(), k.begin());
  auto pub = crypto::ed25519Public(k);
  ASSERT_TRUE(pub);
  EXPECT_EQ(hexEncode(*pub), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // The message is empty, so signing and verifying must cope with a span of no bytes.
  auto sig = crypto::ed25519Sign(k, {});
  ASSERT_TRUE(sig);
  EXPECT_EQ(hexEncode(*sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(crypto::ed25519Verify(*pub, {}, *sig));
  auto tampered = *sig;
  // One flipped bit in the signature must be enough to fail, and so must the right signature over
  // another message.
  tampered[0] ^= 1;
  EXPECT_FALSE(crypto::ed25519Verify(*pub, {}, tampered));
  EXPECT_FALSE(crypto::ed25519Verify(*pub, crypto::bytesOf("x"), *sig));
}

TEST(Crypto, X25519Rfc7748) {
  auto a = hexDecode("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto b = hexDecode("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  crypto::Key32 ka, kb;
  std::copy(a->begin(), a->end(), ka.begin());
  std::copy(b->begin(), b->end(), kb.begin());
  auto pa = crypto::x25519Public(ka);
  auto pb = crypto::x25519Public(kb);
  EXPECT_EQ(hexEncode(*pa), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  auto s1 = crypto::x25519Shared(ka, *pb);
  auto s2 = crypto::x25519Shared(kb, *pa);
  EXPECT_EQ(hexEncode(*s1), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // Each side combines its own private key with the other's public key, and both must reach the
  // same secret.
  EXPECT_EQ(*s1, *s2);
}

TEST(Crypto, ConstantTimeEqual) {
  EXPECT_TRUE(crypto::constantTimeEqual("abc", "abc"));
  EXPECT_FALSE(crypto::constantTimeEqual("abc", "abd"));
  EXPECT_FALSE(crypto::constantTimeEqual("abc", "abcd"));
  // Two empty texts are equal, answered before any memory is compared.
  EXPECT_TRUE(crypto::constantTimeEqual("", ""));
}

}  // namespace
}  // namespace tormel
