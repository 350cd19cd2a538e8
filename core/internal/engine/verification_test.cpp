// The seven checks of the verification view, on hand-made registries and receipts.
#include "engine/verification.h"

#include <gtest/gtest.h>

#include <cctype>

#include "anchor/anchor.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "keys/keys.h"

namespace tormel::engine {
namespace {

// Flattens checks to "key=state" strings, so a whole list compares at once and a mismatch is
// readable. Block and at are left out; tests that need them read the Check itself.
std::vector<std::string> states(const std::vector<Check>& checks) {
  std::vector<std::string> out;
  for (const auto& c : checks) out.push_back(c.key + "=" + c.state);
  return out;
}

// The measurement of 2.4.1 in the registry below; 2.4.0 has 64 letters b, and 64 letters c belong
// to neither.
const std::string kMeasure = std::string(64, 'a');

TEST(GatewayChecks, VersionAndMeasurementAgainstTheRegistry) {
  std::vector<backend::RegistryVersion> registry = {{"2.4.1", "", kMeasure, "", true},
                                                    {"2.4.0", "", std::string(64, 'b'), "", false}};
  // Version and measurement vary independently: 9.9.9 with the measurement of 2.4.1 fails both
  // checks, while 2.4.0 with an unlisted measurement fails only the second.
  struct Case {
    const char* name;
    backend::Attestation att;
    bool registryDown;
    std::vector<std::string> want;
  } cases[] = {
      {"registered", {"2.4.1", kMeasure}, false, {"registryVersion=ok", "measurement=ok"}},
      {"no version, known measurement", {"", kMeasure}, false, {"registryVersion=ok", "measurement=ok"}},
      {"no version, unknown measurement", {"", std::string(64, 'c')}, false,
       {"registryVersion=fail", "measurement=fail"}},
      {"version nobody carries", {"9.9.9", kMeasure}, false, {"registryVersion=fail", "measurement=fail"}},
      {"known version, other measurement", {"2.4.0", std::string(64, 'c')}, false,
       {"registryVersion=ok", "measurement=fail"}},
      {"registry unreachable", {"2.4.1", kMeasure}, true, {"registryVersion=unavailable", "measurement=unavailable"}},
  };
  for (const auto& c : cases) {
    // The registry list stays filled even in the unreachable case, which shows that the error wins
    // over the list.
    EXPECT_EQ(states(gatewayChecks(c.att, c.registryDown ? Error("connection refused") : Error(), registry)), c.want)
        << c.name;
  }
}

// Holds a receipt that passes its four checks, so a test can spoil one part of a copy. The
// registry key signs both the receipt and the anchor's root, the device key only the receipt.
class ReceiptChecksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    crypto::Key32 wg{}, sign{}, reg{};
    ASSERT_TRUE(crypto::randomBytes(wg));
    ASSERT_TRUE(crypto::randomBytes(sign));
    ASSERT_TRUE(crypto::randomBytes(reg));
    device = keys::Identity(wg, sign);
    // Must be set before the first registrySign call, which signs with this seed; the public key
    // put into the receipt comes from the same bytes.
    registrySeed = reg;

    r.canonical = "tormel-receipt-v1|session=s-1";
    r.hash = crypto::sha256Hex(r.canonical);
    r.registryKey = base64Encode(*crypto::ed25519Public(reg));
    r.signatures.device = base64Encode(*device.Sign(crypto::bytesOf(r.canonical)));
    r.signatures.exit = registrySign(r.canonical);
    // The receipt's hash is the middle one of three leaves, hence index 1 in the proof call.
    // Moving it in the list means changing that index too.
    std::vector<std::string> leaves = {anchor::sha256Hex({"a"}), r.hash, anchor::sha256Hex({"c"})};
    backend::Anchor a;
    a.block = 7;
    a.at = "2026-01-01T00:00:00Z";
    a.leaf = r.hash;
    a.root = anchor::root(leaves);
    a.proof = anchor::proof(leaves, 1);
    // Signs the characters of the root string as they stand, so the root has to be computed first.
    a.signature = registrySign(a.root);
    r.anchor = a;
  }
  std::string registrySign(std::string_view msg) {
    return base64Encode(*crypto::ed25519Sign(registrySeed, crypto::bytesOf(msg)));
  }
  std::vector<std::string> check(const backend::Receipt& rec, Error err = {}) {
    return states(receiptChecks(rec, err, device.signPublic()));
  }

  keys::Identity device;
  crypto::Key32 registrySeed{};
  backend::Receipt r;
};

TEST_F(ReceiptChecksTest, AFullyProvenReceiptPassesEveryCheck) {
  EXPECT_EQ(check(r), (std::vector<std::string>{"receiptHash=ok", "deviceSignature=ok", "registrySignature=ok",
                                                "anchor=ok"}));
  // The strings from states lack block and at, so the anchor entry, last of the four, is read
  // directly.
  auto checks = receiptChecks(r, {}, device.signPublic());
  EXPECT_EQ(checks[3].block, 7);
  EXPECT_EQ(checks[3].at, "2026-01-01T00:00:00Z");
}

// Each case makes one change and lists the four states expected after it. Blanking canonical also
// breaks both signatures, made over the old text, but leaves the anchor ok, since that works from
// leaf, proof and root. Without registryKey the registry signature fails while the anchor is
// unavailable, because only the anchor branch tests for an empty key first.
TEST_F(ReceiptChecksTest, EachFaultShowsInItsOwnCheck) {
  struct Case {
    const char* name;
    std::function<void(backend::Receipt&)> change;
    std::vector<std::string> want;
  } cases[] = {
      {"hash in upper case",
       [](auto& x) { for (char& c : x.hash) c = char(std::toupper(static_cast<unsigned char>(c))); },
       {"receiptHash=ok", "deviceSignature=ok", "registrySignature=ok", "anchor=ok"}},
      {"hash of something else", [](auto& x) { x.hash = crypto::sha256Hex("other"); },
       {"receiptHash=fail", "deviceSignature=ok", "registrySignature=ok", "anchor=ok"}},
      {"empty canonical text", [](auto& x) { x.canonical = ""; x.hash = crypto::sha256Hex(""); },
       {"receiptHash=fail", "deviceSignature=fail", "registrySignature=fail", "anchor=ok"}},
      {"no signatures", [](auto& x) { x.signatures = {}; },
       {"receiptHash=ok", "deviceSignature=pending", "registrySignature=pending", "anchor=ok"}},
      {"signatures swapped", [](auto& x) { std::swap(x.signatures.device, x.signatures.exit); },
       {"receiptHash=ok", "deviceSignature=fail", "registrySignature=fail", "anchor=ok"}},
      {"no anchor", [](auto& x) { x.anchor.reset(); },
       {"receiptHash=ok", "deviceSignature=ok", "registrySignature=ok", "anchor=pending"}},
      {"anchor without root", [](auto& x) { x.anchor->root = ""; },
       {"receiptHash=ok", "deviceSignature=ok", "registrySignature=ok", "anchor=unavailable"}},
      {"no registry key", [](auto& x) { x.registryKey = ""; },
       {"receiptHash=ok", "deviceSignature=ok", "registrySignature=fail", "anchor=unavailable"}},
      {"root signed by someone else", [&](auto& x) { x.anchor->signature = x.signatures.device; },
       {"receiptHash=ok", "deviceSignature=ok", "registrySignature=ok", "anchor=fail"}},
      {"proof of another leaf", [](auto& x) { x.anchor->leaf = anchor::sha256Hex({"a"}); },
       {"receiptHash=ok", "deviceSignature=ok", "registrySignature=ok", "anchor=fail"}},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one change from leaking into the next.
    backend::Receipt rec = r;
    c.change(rec);
    EXPECT_EQ(check(rec), c.want) << c.name;
  }
  // An anchor that cannot be checked still shows where it is.
  backend::Receipt rootless = r;
  rootless.anchor->root = "";
  auto checks = receiptChecks(rootless, {}, device.signPublic());
  // Encoding shows omitEmpty at work: block and at appear here although the check is unavailable,
  // and vanish below, where without an anchor they stay 0 and empty.
  EXPECT_EQ(json::encode(checks[3]), R"({"key":"anchor","state":"unavailable","block":7,"at":"2026-01-01T00:00:00Z"})");
  backend::Receipt bare = r;
  bare.anchor.reset();
  EXPECT_EQ(json::encode(receiptChecks(bare, {}, device.signPublic())[3]), R"({"key":"anchor","state":"pending"})");
}

TEST_F(ReceiptChecksTest, UnavailableWithoutAReceipt) {
  // The receipt is absent and an error is given as well; either one alone is enough for four
  // unavailable states.
  EXPECT_EQ(states(receiptChecks(std::nullopt, Error("connection refused"), device.signPublic())),
            (std::vector<std::string>{"receiptHash=unavailable", "deviceSignature=unavailable",
                                      "registrySignature=unavailable", "anchor=unavailable"}));
}

TEST_F(ReceiptChecksTest, ReceiptViewCopiesTheServiceRecord) {
  LastSession last{"s-1", 1700000000000, backend::Exit{"relay", "r-1", "Lyon", "192.0.2.1"}};
  auto v = receiptView(last, r);
  EXPECT_TRUE(v.signedByDevice);
  EXPECT_TRUE(v.signedByExit);
  std::string text = json::encode(v);
  // Comparing a prefix pins the field order of wireFields: sessionId, openedAt, then exit, which
  // starts with kind and id.
  EXPECT_TRUE(text.starts_with(R"({"sessionId":"s-1","openedAt":1700000000000,"exit":{"kind":"relay","id":"r-1",)"))
      << text;
  backend::Receipt unsigned_ = r;
  unsigned_.signatures = {};
  unsigned_.anchor.reset();
  auto u = receiptView(last, unsigned_);
  EXPECT_FALSE(u.signedByDevice);
  EXPECT_FALSE(u.signedByExit);
  // An absent anchor is written as null, not dropped, because ReceiptView lists it with field and
  // not with omitEmpty.
  EXPECT_NE(json::encode(u).find(R"("anchor":null)"), std::string::npos);
}

}  // namespace
}  // namespace tormel::engine
