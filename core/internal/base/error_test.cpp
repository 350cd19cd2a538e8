/*
 * Checks that wrapping puts text in front while causes and payloads stay reachable, that transport
 * and decode failures are told apart by payload type, and that an empty Error reads as no error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace tormel {
namespace {

// Derives from ErrorPayload so that find() can pick it out by its type.
struct Refusal : ErrorPayload {
  int status;
  explicit Refusal(int s) : status(s) {}
};

TEST(Error, WrapJoinsTextAndKeepsCauseReachable) {
  const Error closed = Error::sentinel("tunnel fermé");
  Error inner(std::string("refused"), std::make_shared<Refusal>(401), closed);
  Error outer = wrap(wrap(inner, "connexion"), "tormel-core");

  // The text of closed is absent: only wrap() joins texts, while the constructor taking a payload
  // just links its cause.
  EXPECT_EQ(outer.text(), "tormel-core : connexion : refused");
  ASSERT_NE(outer.find<Refusal>(), nullptr);
  EXPECT_EQ(outer.find<Refusal>()->status, 401);
  EXPECT_TRUE(outer.is(closed));
  EXPECT_FALSE(outer.is(Error::sentinel("tunnel fermé")));  // same text, different error
  EXPECT_EQ(outer.cause().cause().text(), "refused");
}

TEST(Error, KindsAreTellableThroughWrapping) {
  Error t = wrap(transportError("connection refused"), "GET /api/me");
  Error d = wrap(decodeError("json: unexpected end of input"), "GET /api/me");
  EXPECT_TRUE(isTransport(t));
  EXPECT_FALSE(isDecode(t));
  EXPECT_TRUE(isDecode(d));
  EXPECT_FALSE(isTransport(d));
  EXPECT_FALSE(isTransport(Error("plain")));
}

TEST(Error, NoErrorIsFalsyAndEmpty) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.text(), "");
  EXPECT_EQ(none.find<Refusal>(), nullptr);
  EXPECT_FALSE(errorOf(Status{}));
  EXPECT_EQ(errorOf(Status(fail("x"))).text(), "x");
}

}  // namespace
}  // namespace tormel
