// The last-session record across restarts and sign-out, and the views built from it.
#include <mutex>

#include "base/files.h"
#include "engine/flow_fixture_test.h"

namespace tormel::engine::flowtest {
namespace {

// Flattens the checks to "key=state" in their order, so one comparison covers which checks exist,
// their sequence and their results.
std::vector<std::string> checkStates(const Verification& v) {
  std::vector<std::string> out;
  for (const auto& c : v.checks) out.push_back(c.key + "=" + c.state);
  return out;
}

TEST_F(FlowTest, LastSessionSurvivesARestartWithItsChecks) {
  Engine& e = start();
  EXPECT_FALSE(e.verification(Context::background()));
  auto none = e.receipt(Context::background());
  ASSERT_FALSE(none);
  EXPECT_EQ(backend::findAPIError(none.error())->status, 404);
  EXPECT_EQ(backend::findAPIError(none.error())->code, "no_session");

  const Ev conn = connect("FR");
  const std::string sid = conn.str("sessionId");
  // Signing runs in its own task after the connection is up. Without this wait, the device
  // signature expected further down might not exist yet.
  ASSERT_TRUE(rec_->waitFor("receipt_signed", conn));
  auto live = e.verification(Context::background());
  ASSERT_TRUE(live);
  EXPECT_TRUE(live->live);
  // Disconnecting ends the session but keeps its record, which is what the restarted engine loads.
  ASSERT_TRUE(e.disconnect(Context::background()));

  Engine& again = restart();
  auto v = again.verification(Context::background());
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->live);
  EXPECT_EQ(v->sessionId, sid);
  EXPECT_EQ(v->gateway.id, "fra-07");
  EXPECT_EQ(v->gateway.version, "2.4.1");
  EXPECT_EQ(v->siteUrl, "https://tormel.test");
  // The anchor is still pending because the clock has not been moved on yet; the second request
  // below, 21 s later, sees it pass.
  EXPECT_EQ(checkStates(*v),
            (std::vector<std::string>{"registryVersion=ok", "measurement=ok", "attestationReport=unchecked",
                                      "receiptHash=ok", "deviceSignature=ok", "registrySignature=ok",
                                      "anchor=pending"}));
  ASSERT_TRUE(v->receipt);
  EXPECT_TRUE(v->receipt->signedByDevice);
  EXPECT_EQ(v->receipt->openedAt, live->receipt->openedAt);

  // Once the service has anchored the receipt, the anchor check passes with its block and time.
  *clockAheadMs_ = 21'000;
  v = again.verification(Context::background());
  ASSERT_TRUE(v);
  // Relies on the anchor being the last check, as the list compared above shows.
  const Check& anchor = v->checks.back();
  EXPECT_EQ(anchor.state, "ok");
  EXPECT_EQ(anchor.block, 18204);
  EXPECT_FALSE(anchor.at.empty());
  // The encoded text is compared as well, which pins the field names and their order: block comes
  // after state, and at follows as a string.
  EXPECT_NE(json::encode(*v).find(R"({"key":"anchor","state":"ok","block":18204,"at":")"), std::string::npos);

  auto r = again.receipt(Context::background());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->sessionId, sid);
  EXPECT_TRUE(r->signedByExit);
  EXPECT_TRUE(r->anchor);
}

TEST_F(FlowTest, UnreadableLastSessionFilesAreIgnored) {
  // Four files without a usable session: text that is not JSON, an empty id, an id of the wrong
  // type and no text at all. Each must leave the engine as if no file existed.
  for (std::string text : {"not json", R"({"sessionId":""})", R"({"sessionId":5})", ""}) {
    SCOPED_TRACE(text);
    // Written before the restart because the store reads its file only when it is constructed.
    ASSERT_TRUE(atomicWrite(dir_ + "/last-session.json", text));
    Engine& e = restart();
    EXPECT_FALSE(e.verification(Context::background()));
    EXPECT_FALSE(e.receipt(Context::background()));
  }
}

TEST_F(FlowTest, SignOutForgetsTheLastSessionForGood) {
  Engine& e = start();
  connect("FR");
  // Shows that the file was there, so its absence after the sign-out means it was deleted.
  ASSERT_TRUE(readFile(dir_ + "/last-session.json"));
  ASSERT_TRUE(e.logout(Context::background()));
  EXPECT_EQ(e.snapshot().status, kSignedOut);
  EXPECT_FALSE(tunnel_->isUp);
  EXPECT_FALSE(ks_->armed());
  EXPECT_FALSE(e.verification(Context::background()));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/last-session.json"));
  FlowTestAccess::persistLast(e);  // a write after the sign-out finds nothing to write
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/last-session.json"));
}

TEST_F(FlowTest, SigningInAsSomeoneElseForgetsTheLastSession) {
  Engine& e = start();
  connect("FR");
  ASSERT_TRUE(e.disconnect(Context::background()));
  // Signing in again does not by itself clear the record; the next sign-in, under another address,
  // does.
  ASSERT_TRUE(e.verify(Context::background(), "a@b.c", "123456"));  // the same account keeps it
  EXPECT_TRUE(e.verification(Context::background()));
  ASSERT_TRUE(e.verify(Context::background(), "other@b.c", "123456"));
  EXPECT_FALSE(e.verification(Context::background()));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/last-session.json"));
}

TEST_F(FlowTest, ReceiptFailuresStillGiveAView) {
  Engine& e = start();
  connect("FR");
  backend_->set(backend_->onReceipt, [](const Context&, const std::string&) {
    return Result<backend::Receipt>(tormel::fail(transportError("connection refused")));
  });
  auto v = e.verification(Context::background());
  ASSERT_TRUE(v);
  // The first three checks keep their results since they do not need the receipt. The four that
  // read it become "unavailable", which is distinct from a check that failed.
  EXPECT_EQ(checkStates(*v),
            (std::vector<std::string>{"registryVersion=ok", "measurement=ok", "attestationReport=unchecked",
                                      "receiptHash=unavailable", "deviceSignature=unavailable",
                                      "registrySignature=unavailable", "anchor=unavailable"}));
  EXPECT_FALSE(v->receipt);
  EXPECT_NE(json::encode(*v).find(R"("receipt":null)"), std::string::npos);
  EXPECT_FALSE(e.receipt(Context::background()));

  backend_->set(backend_->onVersions, [](const Context&) {
    return Result<std::vector<backend::RegistryVersion>>(tormel::fail(transportError("connection refused")));
  });
  v = e.verification(Context::background());
  // Indexes 0 and 1 are registryVersion and measurement, the two checks that need the list of
  // registry versions. They passed a moment ago, so the view is worked out again on request.
  EXPECT_EQ(v->checks[0].state, "unavailable");
  EXPECT_EQ(v->checks[1].state, "unavailable");

  // A 401 on the receipt signs out; the view is still returned.
  backend_->set(backend_->onReceipt, [](const Context&, const std::string&) {
    return Result<backend::Receipt>(tormel::fail(backend::apiError(401, "unauthorized", "")));
  });
  v = e.verification(Context::background());
  EXPECT_TRUE(v);
  EXPECT_EQ(e.snapshot().status, kSignedOut);
}

TEST_F(FlowTest, AfterAnExitSwitchTheReceiptIsTheNewSessions) {
  Engine& e = start();
  connect("FR");
  backend_->set(backend_->onConnectStatus, [](const Context&, const std::string&) {
    return Result<backend::Provisioning>(backend::Provisioning{
        .status = "ready", .sessionID = "s-switched", .exit = backend::Exit{"relay", "relay-9", "Lyon", "192.0.2.9"}});
  });
  // One switchCheck interval makes the monitor ask for the connection's status. It gets an exit
  // whose id differs from the current one, which is what checkSwitch() takes for a switch.
  advance(fastTiming().switchCheck);
  auto sw = rec_->waitFor("relay_switched");
  ASSERT_TRUE(sw);
  // The answer above sets neither switchMs nor lostPackets, and the event must show them as null,
  // not as a measured zero.
  EXPECT_TRUE(sw->at("tookMs").isNull());
  EXPECT_TRUE(sw->at("lostPackets").isNull());
  // Receipt signing asks too, from its own task, possibly after this test's body: share the record.
  struct Asked {
    std::mutex mu;
    std::vector<std::string> ids;
  };
  auto asked = std::make_shared<Asked>();
  backend_->set(backend_->onReceipt, [asked](const Context&, const std::string& sid) {
    std::lock_guard lk(asked->mu);
    asked->ids.push_back(sid);
    return Result<backend::Receipt>(backend::Receipt{.canonical = "c"});
  });
  auto r = e.receipt(Context::background());
  ASSERT_TRUE(r);
  {
    std::lock_guard lk(asked->mu);
    ASSERT_FALSE(asked->ids.empty());
    // The call to receipt() recorded at least one id; the signing task may have added more. All
    // must name the new session, whichever task asked.
    for (const auto& id : asked->ids) EXPECT_EQ(id, "s-switched");
  }
  // The fake receipt has only its canonical text, so the city must come from what the engine kept
  // about the switch.
  EXPECT_EQ(r->exit.city, "Lyon");
  EXPECT_EQ(e.snapshot().sessionId, "s-switched");
  // Only the last stop changes: checkSwitch() rebuilds the route from the same public address and
  // gateway with the new exit.
  EXPECT_EQ(*e.snapshot().route, (std::vector<std::string>{"Paris", "Francfort", "Lyon"}));
  ASSERT_TRUE(e.disconnect(Context::background()));
}

}  // namespace
}  // namespace tormel::engine::flowtest
