/*
 * Tests the registry check at three levels. A table runs verify() over hand-made registries and
 * compares either the version of the returned entry or the identity of the error. Smaller tests
 * fix that the entry comes back as given and that each error maps to its reason code, wrapped or
 * not. The last test takes attestations and registry from the simulated service and alters copies
 * of the registry between checks.
 */
#include "attest/attest.h"

#include <gtest/gtest.h>

#include "backend/mock.h"

namespace tormel::attest {
namespace {

using backend::Attestation;
using backend::RegistryVersion;

const std::string kA = "4f1a6c0e9d2b7a35c8e1f0d3b6a9c2e5f8b1d4a7c0e3f6b9d2a5c8e1f4b7a0d3";
const std::string kB = "9e8d7c6b5a4f3e2d1c0b9a8f7e6d5c4b3a2f1e0d9c8b7a6f5e4d3c2b1a0f9e8d";

TEST(Verify, Cases) {
  std::string upperPrefixed = "  0X" + kA + "\n";
  // Upper-casing also turns the digits' letters into A to F, so this one value needs trimming,
  // case folding and prefix removal before it equals kA.
  for (char& c : upperPrefixed) c = char(toupper(c));
  const std::vector<RegistryVersion> registry = {
      {"2.4.1", "2026-11-14T09:00:00Z", kA, "https://example.test/code/2.4.1", true},
      {"2.4.0", "2026-10-20T09:00:00Z", kB, "https://example.test/code/2.4.0", false},
  };
  // The entry with an empty measurement stands first, so the check must step over it to reach
  // 2.4.1.
  const std::vector<RegistryVersion> withEmpty = {{"9.9.9", "", "", "", false}, registry[0]};
  // Two entries share kA. An attestation of 2.4.1 meets 1.0.0 first and fails there, although the
  // second entry would fit.
  const std::vector<RegistryVersion> twice = {{"1.0.0", "", kA, "", false}, registry[0]};
  // An entry without a version accepts an announced one such as "7.0".
  const std::vector<RegistryVersion> noVersion = {{"", "", "0x" + kA, "", false}};
  struct Case {
    const char* name;
    Attestation att;
    std::vector<RegistryVersion> registry;
    // The noVersion case passes with "" as well, so wantErr and not this field tells whether a
    // case should fail.
    std::string wantVersion;  // empty when the check fails
    Error wantErr;
  } cases[] = {
      {"exact", {"2.4.1", kA, "", false}, registry, "2.4.1", {}},
      {"second entry", {"2.4.0", kB, "", false}, registry, "2.4.0", {}},
      {"spaces, upper case and 0X", {"2.4.1", upperPrefixed, "", false}, registry, "2.4.1", {}},
      {"no announced version", {"", kA, "", false}, registry, "2.4.1", {}},
      {"entry without version, prefixed", {"7.0", kA, "", false}, noVersion, "", {}},
      {"empty measurement", {"2.4.1", "", "", false}, registry, "", ErrNoMeasurement},
      {"only 0x", {"2.4.1", " 0x ", "", false}, registry, "", ErrNoMeasurement},
      {"other version", {"2.4.0", kA, "", false}, registry, "", ErrVersionMismatch},
      {"first match decides", {"2.4.1", kA, "", false}, twice, "", ErrVersionMismatch},
      {"unknown", {"2.4.1", kA.substr(1) + "0", "", false}, registry, "", ErrNotInRegistry},
      {"shorter", {"2.4.1", kA.substr(0, 32), "", false}, registry, "", ErrNotInRegistry},
      {"empty registry", {"2.4.1", kA, "", false}, {}, "", ErrNotInRegistry},
      {"empty entry skipped", {"2.4.1", kA, "", false}, withEmpty, "2.4.1", {}},
      // Report and Registered play no part.
      {"registered flag does not help", {"2.4.1", kB.substr(2), "cmVwb3J0", true}, registry, "", ErrNotInRegistry},
  };
  for (const auto& c : cases) {
    auto got = verify(c.att, c.registry);
    // A default Error tests false, which marks the cases that must pass.
    if (!c.wantErr) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      EXPECT_EQ(got->version, c.wantVersion) << c.name;
    } else {
      // Stops here on an unexpected success, because got.error() below needs a failed result.
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().is(c.wantErr)) << c.name << ": " << got.error().text();
    }
  }
}

TEST(Verify, ReturnsTheEntryUnchanged) {
  // The stored measurement has a leading space and 0X. It matches kA after normalizing, yet the
  // result must still hold the raw text.
  std::vector<RegistryVersion> registry = {{"2.4.1", "2026-11-14T09:00:00Z", " 0X" + kA, "u", true}};
  auto got = verify({"2.4.1", kA, "", false}, registry);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, registry[0]);
}

TEST(Reason, Codes) {
  EXPECT_EQ(ErrNoMeasurement.text(), "empreinte absente");
  EXPECT_EQ(ErrVersionMismatch.text(), "version annoncée différente de celle du registre");
  EXPECT_EQ(ErrNotInRegistry.text(), "empreinte absente du registre public");
  EXPECT_EQ(reason(ErrNoMeasurement), "no_measurement");
  EXPECT_EQ(reason(ErrVersionMismatch), "version_mismatch");
  EXPECT_EQ(reason(ErrNotInRegistry), "not_in_registry");
  // reason() has to look through the causes, since callers may add context to an error.
  EXPECT_EQ(reason(wrap(ErrNotInRegistry, "passerelle fra-07")), "not_in_registry");
  EXPECT_EQ(reason(wrap(wrap(ErrVersionMismatch, "a"), "b")), "version_mismatch");
  // Same text, different error: only identity counts.
  EXPECT_EQ(reason(Error("empreinte absente")), "unverifiable");
  EXPECT_EQ(reason(Error("délai dépassé")), "unverifiable");
}

// The simulated service's gateways pass against its own registry, except the one it is told to spoil;
// a tampered registry entry turns a good gateway away.
TEST(Verify, AgainstTheSimulatedService) {
  auto mock = backend::NewMock();
  Context ctx = Context::background();
  ASSERT_TRUE(mock->verify(ctx, "a@b.c", "123456", ""));
  auto registry = mock->versions(ctx);
  ASSERT_TRUE(registry);
  auto good = mock->connect(ctx, "dev-1", "FR", "");
  // Called between the two connections, so the first gateway stays good and only the second is
  // spoilt.
  mock->simulateVerifyFailure();
  auto bad = mock->connect(ctx, "dev-1", "DE", "");
  ASSERT_TRUE(good && bad);

  auto entry = verify(good->gateway.attestation, *registry);
  ASSERT_TRUE(entry) << entry.error().text();
  EXPECT_EQ(entry->version, "2.4.1");
  auto refused = verify(bad->gateway.attestation, *registry);
  ASSERT_FALSE(refused);
  EXPECT_EQ(reason(refused.error()), "not_in_registry");

  auto tampered = *registry;
  // Swaps in a character that differs from the present one. The length stays the same, so the
  // refusal comes from the comparison and not from the size check.
  tampered[0].measurement[5] = tampered[0].measurement[5] == 'a' ? 'b' : 'a';
  refused = verify(good->gateway.attestation, tampered);
  ASSERT_FALSE(refused);
  EXPECT_EQ(reason(refused.error()), "not_in_registry");

  // Starts again from the untouched registry, so the measurement matches and only the version is
  // wrong.
  tampered = *registry;
  tampered[0].version = "2.4.2";
  refused = verify(good->gateway.attestation, tampered);
  ASSERT_FALSE(refused);
  EXPECT_EQ(reason(refused.error()), "version_mismatch");
}

}  // namespace
}  // namespace tormel::attest
