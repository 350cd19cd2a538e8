/*
 * Checks that the simulated environment misbehaves on demand and only as asked. Each test builds
 * its own Env, triggers a simulation by name, then looks at the effect through the twins' ordinary
 * calls, as a client would. The gateway refusal and the exit switch are also checked to be used up
 * after one occurrence.
 */
#include "mockenv/mockenv.h"

#include <gtest/gtest.h>

#include "attest/attest.h"

namespace tormel::mockenv {
namespace {

using namespace std::chrono_literals;

TEST(MockEnv, TimingShortensSixPeriods) {
  // The whole struct is compared, so a change to a default that Timing leaves alone, such as the 2
  // s monitor period, fails here too.
  EXPECT_EQ(Timing(), (engine::Timing{.provisionPoll = 1s,
                                       .monitor = 2s,
                                       .switchCheck = 3s,
                                       .stale = 6s,
                                       .backoffBase = 3s,
                                       .backoffMax = 10s,
                                       .receiptRetry = 2s,
                                       .countriesTTL = 60s,
                                       .relayTick = 5s}));
}

TEST(MockEnv, UnknownKindsAreRefusedWithTheirName) {
  auto env = New();
  // Near misses of the real names: a capital, a hyphen for the underscore, a trailing space.
  // Matching neither folds case nor trims.
  for (std::string kind : {"Offline", "", "relay-switch", "verify_fail "}) {
    auto st = env->simulate(kind);
    ASSERT_FALSE(st) << kind;
    EXPECT_EQ(st.error().text(), "simulation inconnue : " + kind);
  }
}

TEST(MockEnv, OfflineDropsBothTunnels) {
  auto env = New();
  ASSERT_TRUE(env->tunnel->Up(Context::background(), {}));
  ASSERT_TRUE(env->proxyTun->Up(Context::background(), {}));
  ASSERT_TRUE(env->simulate("offline"));
  auto sys = env->tunnel->Stats();
  auto before = sys->RxBytes;
  // A default time_point, the clock's epoch, stands for no handshake.
  EXPECT_EQ(sys->LastHandshake, std::chrono::system_clock::time_point{});
  EXPECT_EQ(sys->LatencyMs, 214);
  EXPECT_EQ(env->tunnel->Stats()->RxBytes, before);  // counters stopped
  EXPECT_EQ(env->proxyTun->Stats()->LastHandshake, std::chrono::system_clock::time_point{});
  // Also when nothing is up.
  auto idle = New();
  EXPECT_TRUE(idle->simulate("offline"));
}

TEST(MockEnv, VerifyFailRefusesTheNextGatewayOnly) {
  auto env = New();
  env->backend->setToken("t");
  // Fetched before the failure is armed and used for both gateways, so the differing verdicts come
  // from their attestations.
  auto registry = env->backend->versions(Context::background());
  ASSERT_TRUE(registry);
  ASSERT_TRUE(env->simulate("verify_fail"));
  auto bad = env->backend->connect(Context::background(), "dev", "FR", "vpn");
  // The connection itself succeeds; the refusal appears only when the attestation is verified.
  ASSERT_TRUE(bad);
  EXPECT_EQ(attest::reason(attest::verify(bad->gateway.attestation, *registry).error()), "not_in_registry");
  auto good = env->backend->connect(Context::background(), "dev", "FR", "vpn");
  ASSERT_TRUE(good);
  EXPECT_TRUE(attest::verify(good->gateway.attestation, *registry));
}

TEST(MockEnv, RelaySwitchChangesTheExitAtTheNextPoll) {
  auto env = New();
  env->backend->setToken("t");
  auto conn = env->backend->connect(Context::background(), "dev", "FR", "vpn");
  ASSERT_TRUE(conn);
  ASSERT_TRUE(env->simulate("relay_switch"));
  auto p = env->backend->connectStatus(Context::background(), conn->sessionID);
  ASSERT_TRUE(p && p->exit);
  EXPECT_NE(p->exit->id, conn->exit.id);
  EXPECT_EQ(p->switchMs, 400);
  auto again = env->backend->connectStatus(Context::background(), conn->sessionID);
  // The switch is announced by one poll only; the next carries no switchMs.
  EXPECT_FALSE(again->switchMs);
}

}  // namespace
}  // namespace tormel::mockenv
