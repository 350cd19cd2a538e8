/*
 * Pins the hashes, roots, proofs and signature checks to fixed answers, then tests proof and root
 * against each other on trees of one to nine leaves. The five-leaf tree serves as the shared
 * example, and its signed root links the proof tests to the signature tests. Negative cases mostly
 * start from a valid input and change one thing, so a failure points at a single check.
 */
#include "anchor/anchor.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace tormel::anchor {
namespace {

// Known answers printed by anchor_vectors.py (hashlib and the openssl command line).
const std::string L0 = "c3324f31c347c6b82f636ebcc696d1db138c19dae2df542a34f78c36e1d36540";
const std::string L1 = "21dbce3848ce7755d759865f8e12141215d00c2dd5ca6fa3fd51ce35435a405f";
const std::string L2 = "cb4a47b4644740bc427dd7db77db03d497144ec1fcb9094e5758e1153f42c188";
const std::string L3 = "2a727d8c0a93c46e1405c5ce28dde2643f8422db163cdc41e8b2a5ad9d9d13c5";
const std::string L4 = "bc46fc0695ac66105ac10198593659916dc588cc83d7a0b005cc87bf2432c577";
const std::string kRoot2 = "4054072813946d378d11abdb2835155f21c0fa8d1e315f02cfce011222a64998";
const std::string kRoot3 = "a445609bc73f375ceb54d160bc7a7052eab37da2ccabc26e9ba445accfe942ac";
const std::string kRoot5 = "cefaccbf901fe3b08916874e4a82c8acf3ffd54008e7a1c54ca2cc07272444a8";
// Equal to kRoot2, because the parent of L0 and L1 is the whole root when there are only two
// leaves.
const std::string kP01 = "4054072813946d378d11abdb2835155f21c0fa8d1e315f02cfce011222a64998";
// L4 has no partner on two levels: it is hashed with itself, and that result is hashed with itself
// again.
const std::string kP4444 = "47cfad846517c23f5e162704840985669778a6cb53366cc39841c87b79fd9340";
const std::string kKey = "a3v0XAuACiD5dfoRQAixTBpWy3l4yU7RSBh27BX+k2k=";
const std::string kSigRoot5 =
    "zI34TS2R/c1rWJAgmsY1vrf8a2cgUQsKe3sWpn5AuWGH11Pr8/A4ue6RHPpTBudWpK5G2gTDTsX1IPg9+7uaCg==";
// Five leaves shrink to 3, 2 and 1 nodes, so the odd-node rule applies on two levels in a row.
const std::vector<std::string> kFive = {L0, L1, L2, L3, L4};

TEST(SHA256Hex, KnownAnswers) {
  struct Case {
    std::vector<std::string> parts;
    std::string want;
  } cases[] = {
      {{}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {{"a"}, "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb"},
      {{"a", "b"}, "f04cdced9736a69da6103f08a4daaf8c485dd481217d218a1b4993c8c3968e13"},
      {{"ab"}, "fb8e20fc2e4c3f248c60c39bd652f3c1347298bb977b8b4d5903b85055620603"},
      {{"a", ""}, "69fc94c033d1f48cef62e24c0833e6baac18b6282855d12124d25f4c0bb75ac5"},
      {{"leaf", "0"}, L0},
  };
  for (const auto& c : cases) EXPECT_EQ(sha256Hex(c.parts), c.want) << ::testing::PrintToString(c.parts);
  // A braced list takes the initializer_list overload, while the loop above goes through the
  // vector one; both must agree.
  EXPECT_EQ(sha256Hex({"a", "b"}), cases[2].want);
  EXPECT_EQ(parent(L0, L1), kP01);
}

TEST(Root, KnownAnswers) {
  EXPECT_EQ(root({}), std::string(64, '0'));
  // A single leaf is returned unhashed, whatever its text.
  EXPECT_EQ(root({"not a hash"}), "not a hash");
  EXPECT_EQ(root({L0, L1}), kRoot2);
  EXPECT_EQ(root({L0, L1, L2}), kRoot3);
  // Spells out the shape for three leaves: L2 is paired with itself instead of moving up
  // unchanged.
  EXPECT_EQ(root({L0, L1, L2}), parent(parent(L0, L1), parent(L2, L2)));
  EXPECT_EQ(root(kFive), kRoot5);
}

TEST(Proof, FiveLeavesIndexTwo) {
  // Index 2 has L3 on its right; its parent is node 1, with kP01 on its left; that parent is node
  // 0, with kP4444 on its right.
  std::vector<Step> want = {{L3, false}, {kP01, true}, {kP4444, false}};
  EXPECT_EQ(proof(kFive, 2), want);
  EXPECT_EQ(computeRoot(L2, want), kRoot5);
  EXPECT_TRUE(verifyProof(L2, want, kRoot5));
  // The unpaired last leaf is its own sibling, on the right.
  auto last = proof(kFive, 4);
  ASSERT_EQ(last.size(), 3u);
  EXPECT_EQ(last[0], (Step{L4, false}));
}

TEST(Proof, EveryLeafLeadsToTheRoot) {
  // One to nine covers odd and even levels, exact powers of two, and the sizes just past them.
  for (size_t n = 1; n <= 9; ++n) {
    std::vector<std::string> leaves;
    for (size_t i = 0; i < n; ++i) leaves.push_back(sha256Hex({"leaf", std::to_string(i)}));
    std::string r = root(leaves);
    for (size_t i = 0; i < n; ++i) {
      auto p = proof(leaves, i);
      EXPECT_EQ(computeRoot(leaves[i], p), r) << n << " leaves, index " << i;
      // With one leaf, (i + 1) % n is the same leaf and its empty proof does verify, so the
      // wrong-leaf check needs at least two.
      if (n > 1) {
        EXPECT_FALSE(verifyProof(leaves[(i + 1) % n], p, r)) << n << " leaves, index " << i;
      }
    }
  }
}

TEST(Proof, OutOfRangeNeverVerifies) {
  EXPECT_TRUE(proof({}, 0).empty());
  EXPECT_TRUE(proof({L0}, 0).empty());
  EXPECT_TRUE(proof(kFive, 5).empty());
  // The largest size_t must be stopped by the range check before it is used to look up a sibling.
  EXPECT_TRUE(proof(kFive, size_t(-1)).empty());
  // The empty proof leaves L4 as the computed root, which differs from kRoot5.
  EXPECT_FALSE(verifyProof(L4, proof(kFive, 5), kRoot5));
  EXPECT_EQ(computeRoot(L2, {}), L2);

  // A proof longer than any tree can be is refused even when it would compute the root.
  std::vector<Step> tooLong(kMaxProofSteps + 1, Step{L0, false});
  // The expected root is computed from these same 65 steps, so only the length limit can refuse
  // them.
  EXPECT_FALSE(verifyProof(L2, tooLong, computeRoot(L2, tooLong)));
}

TEST(VerifyProof, Tampering) {
  auto good = proof(kFive, 2);
  EXPECT_FALSE(verifyProof("", good, kRoot5));
  EXPECT_FALSE(verifyProof(L2, good, ""));
  EXPECT_FALSE(verifyProof(L1, good, kRoot5));
  auto flipped = good;
  // The hash stays right but the two inputs of parent change places, which gives another node.
  flipped[1].left = false;
  EXPECT_FALSE(verifyProof(L2, flipped, kRoot5));
  auto changed = good;
  // Picks a digit that differs from the present one, so the hash is sure to change.
  changed[0].hash[0] = changed[0].hash[0] == 'a' ? 'b' : 'a';
  EXPECT_FALSE(verifyProof(L2, changed, kRoot5));
  auto shorter = good;
  // Without its last step the proof stops one level below the root.
  shorter.pop_back();
  EXPECT_FALSE(verifyProof(L2, shorter, kRoot5));
  std::string upper = kRoot5;
  // Same digest value in other letters: roots are compared as text, so upper case does not match.
  for (char& c : upper) c = char(toupper(c));
  EXPECT_FALSE(verifyProof(L2, good, upper));
}

TEST(VerifySignature, Cases) {
  // The wrong-length rows are valid base64 that decodes to one byte too few or too many, so they
  // reach the size checks; the "not base64" rows stop at decoding.
  struct Case {
    const char* name;
    std::string key, message, sig;
    bool want;
  } cases[] = {
      {"good", kKey, kRoot5, kSigRoot5, true},
      {"spaces and newline", "  " + kKey + "\n", kRoot5, "\t" + kSigRoot5 + " \n", true},
      {"other message", kKey, kRoot3, kSigRoot5, false},
      {"key of 31 bytes", "a3v0XAuACiD5dfoRQAixTBpWy3l4yU7RSBh27BX+kw==", kRoot5, kSigRoot5, false},
      {"key of 33 bytes", "a3v0XAuACiD5dfoRQAixTBpWy3l4yU7RSBh27BX+k2kA", kRoot5, kSigRoot5, false},
      {"signature of 63 bytes", kKey, kRoot5,
       "zI34TS2R/c1rWJAgmsY1vrf8a2cgUQsKe3sWpn5AuWGH11Pr8/A4ue6RHPpTBudWpK5G2gTDTsX1IPg9+7ua", false},
      {"key not base64", "not base64!", kRoot5, kSigRoot5, false},
      {"signature not base64", kKey, kRoot5, "%%%", false},
      {"empty", "", kRoot5, "", false},
      {"flipped signature byte", kKey, kRoot5,
       "zI34TS2R/c1rWJAgmsY1vrf8a2cgUQsKe3sWpn5AuWGH11Pr8/A4ue6RHPpTBudWpK5G2gTDTsX1IPg9+7uaCw==", false},
  };
  for (const auto& c : cases) EXPECT_EQ(verifySignature(c.key, c.message, c.sig), c.want) << c.name;
}

TEST(Verify, Parts) {
  auto p = proof(kFive, 2);
  Result good = verify(L2, p, kRoot5, kSigRoot5, kKey);
  EXPECT_TRUE(good.rootOk);
  EXPECT_TRUE(good.signatureOk);
  EXPECT_TRUE(good.valid());

  // The signature part is computed whatever the root part says.
  Result noLeaf = verify("", p, kRoot5, kSigRoot5, kKey);
  EXPECT_FALSE(noLeaf.rootOk);
  EXPECT_TRUE(noLeaf.signatureOk);
  EXPECT_FALSE(noLeaf.valid());

  std::string upper = kRoot5;
  for (char& c : upper) c = char(toupper(c));
  Result upperRoot = verify(L2, p, upper, kSigRoot5, kKey);
  EXPECT_FALSE(upperRoot.rootOk);
  // The signed message is the root's text, so changing its case breaks the signature as well as
  // the comparison.
  EXPECT_FALSE(upperRoot.signatureOk);

  // Another key affects only the signature part, since the root part never reads it.
  Result badSig = verify(L2, p, kRoot5, kSigRoot5, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
  EXPECT_TRUE(badSig.rootOk);
  EXPECT_FALSE(badSig.signatureOk);
  EXPECT_FALSE(badSig.valid());
}

TEST(Step, Json) {
  std::vector<Step> steps = {{L3, false}, {kP01, true}};
  EXPECT_EQ(json::encode(steps),
            "[{\"hash\":\"" + L3 + "\",\"left\":false},{\"hash\":\"" + kP01 + "\",\"left\":true}]");
  std::vector<Step> back;
  ASSERT_TRUE(json::decode(json::encode(steps), back));
  EXPECT_EQ(back, steps);
  Step s;
  // Field names match whatever their case, and unknown fields are skipped.
  ASSERT_TRUE(json::decode(R"({"Hash":"ab","LEFT":true,"other":1})", s));
  EXPECT_EQ(s, (Step{"ab", true}));
  // A string is not converted to a bool; the whole decode fails.
  EXPECT_FALSE(json::decode(R"({"hash":"ab","left":"yes"})", s));
}

}  // namespace
}  // namespace tormel::anchor
