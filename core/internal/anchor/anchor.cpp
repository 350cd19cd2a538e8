/*
 * Hashes leaves pairwise up to a single root, records the siblings met on the way from one leaf,
 * and folds such a record back into a root. root and proof both climb through levelUp, so they
 * pair nodes alike, and computeRoot repeats the same parent calls from the leaf's side. Hashes are
 * handled as hex text throughout, and that text is also what the signature covers.
 */
#include "anchor/anchor.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/strings.h"

namespace tormel::anchor {

namespace {

template <class Parts>
std::string hashParts(const Parts& parts) {
  std::string joined;
  bool first = true;
  for (std::string_view p : parts) {
    // The separator keeps part boundaries in the hash, so {"a", "b"} and {"ab"} give different
    // digests.
    if (!first) joined.push_back('\x1f');
    first = false;
    joined.append(p);
  }
  return crypto::sha256Hex(joined);
}

// The next level up: pairs give their parent, an unpaired last entry is paired with itself.
std::vector<std::string> levelUp(const std::vector<std::string>& level) {
  std::vector<std::string> next;
  // Rounded up for an odd level: five entries give (5 + 1) / 2 = 3 parents.
  next.reserve((level.size() + 1) / 2);
  for (size_t i = 0; i < level.size(); i += 2)
    next.push_back(parent(level[i], i + 1 < level.size() ? level[i + 1] : level[i]));
  return next;
}

}  // namespace

std::string sha256Hex(std::initializer_list<std::string_view> parts) { return hashParts(parts); }
std::string sha256Hex(const std::vector<std::string>& parts) { return hashParts(parts); }

std::string parent(std::string_view left, std::string_view right) { return sha256Hex({"node", left, right}); }

std::string root(const std::vector<std::string>& leaves) {
  if (leaves.empty()) return std::string(64, '0');
  std::vector<std::string> level = leaves;
  while (level.size() > 1) level = levelUp(level);
  return level.front();
}

std::vector<Step> proof(const std::vector<std::string>& leaves, size_t index) {
  std::vector<Step> steps;
  if (leaves.size() < 2 || index >= leaves.size()) return steps;
  std::vector<std::string> level = leaves;
  while (level.size() > 1) {
    size_t sibling = index ^ 1;
    // The unpaired last node is its own sibling, recorded on the right as levelUp hashes it. With
    // five leaves and index 4, sibling 5 is out of range and becomes 4.
    if (sibling >= level.size()) sibling = index;
    steps.push_back(Step{level[sibling], sibling < index});
    level = levelUp(level);
    index /= 2;
  }
  return steps;
}

std::string computeRoot(std::string_view leaf, const std::vector<Step>& proof) {
  std::string current(leaf);
  for (const Step& s : proof) current = s.left ? parent(s.hash, current) : parent(current, s.hash);
  return current;
}

bool verifyProof(std::string_view leaf, const std::vector<Step>& proof, std::string_view root) {
  if (leaf.empty() || root.empty() || proof.size() > kMaxProofSteps) return false;
  return computeRoot(leaf, proof) == root;
}

bool verifySignature(std::string_view publicKey, std::string_view message, std::string_view signature) {
  auto key = base64Decode(trimSpace(publicKey));
  // The copy below fills a 32-byte array, so the length must be settled first.
  if (!key || key->size() != 32) return false;
  auto sig = base64Decode(trimSpace(signature));
  if (!sig || sig->size() != 64) return false;
  crypto::Key32 k;
  std::copy(key->begin(), key->end(), k.begin());
  return crypto::ed25519Verify(k, crypto::bytesOf(message), *sig);
}

Result verify(std::string_view leaf, const std::vector<Step>& proof, std::string_view root,
              std::string_view signature, std::string_view publicKey) {
  Result r;
  r.rootOk = verifyProof(leaf, proof, root);
  r.signatureOk = verifySignature(publicKey, root, signature);
  return r;
}

}  // namespace tormel::anchor
