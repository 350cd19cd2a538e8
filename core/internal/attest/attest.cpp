/*
 * Checks a gateway's attestation against the registry and turns a failed check into a reason code.
 * Both sides are normalized first, and the first matching measurement decides, even when its
 * version then fails. reason() tests error identity, so wrapped errors keep their code.
 */
#include "attest/attest.h"

#include <cctype>

#include "base/crypto.h"
#include "base/strings.h"

namespace tormel::attest {

namespace {

// Measurements are compared without surrounding space, case or a "0x" prefix.
std::string normalize(std::string_view m) {
  std::string s(trimSpace(m));
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  // Lower-casing comes first, so "0X4F" loses its prefix too and becomes "4f".
  if (s.size() >= 2 && s.compare(0, 2, "0x") == 0) s.erase(0, 2);
  return s;
}

}  // namespace

Result<backend::RegistryVersion> verify(const backend::Attestation& att,
                                        const std::vector<backend::RegistryVersion>& registry) {
  std::string want = normalize(att.measurement);
  if (want.empty()) return fail(ErrNoMeasurement);
  for (const auto& entry : registry) {
    std::string have = normalize(entry.measurement);
    if (have.empty() || have.size() != want.size()) continue;
    // A constant-time comparison: the measurement is checked over its whole length.
    if (!crypto::constantTimeEqual(have, want)) continue;
    // Versions are compared only when both are given: "7.0" against "" passes.
    if (!att.version.empty() && !entry.version.empty() && att.version != entry.version)
      return fail(ErrVersionMismatch);
    return entry;
  }
  return fail(ErrNotInRegistry);
}

std::string reason(const Error& err) {
  if (err.is(ErrNoMeasurement)) return "no_measurement";
  if (err.is(ErrVersionMismatch)) return "version_mismatch";
  if (err.is(ErrNotInRegistry)) return "not_in_registry";
  return "unverifiable";
}

}  // namespace tormel::attest
