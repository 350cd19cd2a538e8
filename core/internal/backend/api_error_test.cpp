/*
 * Checks the errors that stand for a refusal of the service. The tests cover the text chosen for
 * an error, the payload found again under layers of context, and the 401 test, which must depend
 * on the payload alone.
 */
#include "backend/api_error.h"

#include <gtest/gtest.h>

namespace tormel::backend {
namespace {

TEST(APIError, TextIsTheMessageOrTheStatus) {
  struct Case {
    int status;
    const char* code;
    const char* message;
    const char* text;
  };
  // The two 503 rows differ in the message only: without one the text is built from the status,
  // with one the status does not show.
  const Case cases[] = {
      {503, "", "", "erreur 503"},
      {401, "unauthorized", "", "erreur 401"},
      {400, "invalid_code", "code invalide", "code invalide"},
      {503, "invalid_code", "code invalide", "code invalide"},
  };
  for (const auto& c : cases) {
    Error e = apiError(c.status, c.code, c.message);
    EXPECT_EQ(e.text(), c.text);
    const APIError* p = findAPIError(e);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->status, c.status);
    EXPECT_EQ(p->code, c.code);
    EXPECT_EQ(p->message, c.message);
  }
}

TEST(APIError, FoundThroughWrapping) {
  Error e = wrap(wrap(apiError(404, "not_found", "introuvable"), "appareil"), "suppression");
  // Each wrap puts its context in front, so the outermost comes first.
  EXPECT_EQ(e.text(), "suppression : appareil : introuvable");
  ASSERT_NE(findAPIError(e), nullptr);
  EXPECT_EQ(findAPIError(e)->code, "not_found");
  EXPECT_EQ(findAPIError(transportError("connexion refusée")), nullptr);
}

TEST(APIError, IsUnauthorized) {
  struct Case {
    const char* name;
    Error err;
    bool want;
  };
  // A plain error reading "erreur 401" has no payload and must not count.
  const Case cases[] = {
      {"401", apiError(401, "unauthorized", ""), true},
      {"wrapped 401", wrap(wrap(apiError(401, "unauthorized", "x"), "me"), "démarrage"), true},
      {"403", apiError(403, "forbidden", ""), false},
      {"transport error", transportError("délai dépassé"), false},
      {"plain error reading 401", Error("erreur 401"), false},
      {"no error", Error(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsUnauthorized(c.err), c.want) << c.name;
}

}  // namespace
}  // namespace tormel::backend
