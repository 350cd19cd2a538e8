#pragma once
// Proof functions of the receipt log: hashes, Merkle roots and proofs, and the registry's Ed25519
// signatures. Pure functions: no state, no errors beyond a boolean.
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tormel::anchor {

// One proof step: the sibling's hash and whether it stands on the left.
struct Step {
  std::string hash;
  bool left = false;
  bool operator==(const Step&) const = default;
};
inline constexpr auto wireFields(json::Of<Step>) {
  return std::tuple{json::field("hash", &Step::hash), json::field("left", &Step::left)};
}

// The two parts of an anchor check.
struct Result {
  bool rootOk = false;       // the proof leads from the leaf to the given root
  bool signatureOk = false;  // the registry's signature of the root is good
  bool valid() const { return rootOk && signatureOk; }
};

// SHA-256 of the parts joined by one 0x1F byte, as 64 lower-case hex digits.
std::string sha256Hex(std::initializer_list<std::string_view> parts);
std::string sha256Hex(const std::vector<std::string>& parts);

// The node hash of a pair: sha256Hex("node", left, right).
std::string parent(std::string_view left, std::string_view right);

// The Merkle root; 64 "0" for no leaves, the leaf itself for one.
std::string root(const std::vector<std::string>& leaves);

// The proof of leaves[index], from the leaf's level upward. An index outside the leaves gives an empty
// proof, which cannot lead to the root of two leaves or more.
std::vector<Step> proof(const std::vector<std::string>& leaves, size_t index);

// The root that the proof leads to from the leaf.
std::string computeRoot(std::string_view leaf, const std::vector<Step>& proof);

// Whether the proof leads from the leaf to the root (exact text comparison).
bool verifyProof(std::string_view leaf, const std::vector<Step>& proof, std::string_view root);

// Pure Ed25519 check; key and signature are standard base64, trimmed of surrounding white space.
bool verifySignature(std::string_view publicKey, std::string_view message, std::string_view signature);

// Both checks of an anchor; the signed message is the root's hex text.
Result verify(std::string_view leaf, const std::vector<Step>& proof, std::string_view root,
              std::string_view signature, std::string_view publicKey);

// The most steps a proof can have (a tree of 2^64 leaves); longer proofs never verify.
inline constexpr size_t kMaxProofSteps = 64;

}  // namespace tormel::anchor
