/*
 * Checks header lookup, token lists and trimming against one shared field list, using tables of
 * cases whose failures print the name or text concerned. No test changes the list, so the tests
 * can run in any order.
 */
#include "base/http_headers.h"

#include <gtest/gtest.h>

namespace tormel {
namespace {

// Connection and Host each appear twice in different case, so a test can tell a search that stops
// at the first field from one that visits both.
const HttpHeaders kHeaders = {{"Connection", "keep-alive, X-Custom"},
                              {"Host", "example.com"},
                              {"X-Empty", ""},
                              {"connection", " \tUpgrade\t "},
                              {"HOST", "second.example"}};

TEST(HttpHeaders, FirstValueOfAName) {
  struct Case {
    std::string_view name, value;
    bool present;
  } cases[] = {
      {"host", "example.com", true},  // the first of two, any case
      {"X-EMPTY", "", true},
      {"Te", "", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    // Starts as the opposite of what is expected, so a call that left it unset would fail the
    // check.
    bool present = !c.present;
    EXPECT_EQ(headerValue(kHeaders, c.name, &present), c.value) << c.name;
    EXPECT_EQ(present, c.present) << c.name;
  }
}

TEST(HttpHeaders, TokensOfAnyFieldOfAName) {
  struct Case {
    std::string_view name, token;
    bool listed;
  } cases[] = {
      {"connection", "X-CUSTOM", true},  // after a comma and a space
      {"Connection", "keep-alive", true},
      {"Connection", "upgrade", true},  // in the second field, inside spaces and tabs
      {"Connection", "close", false},
      {"Connection", "keep", false},  // whole tokens only
      {"Host", "keep-alive", false},  // only the fields of that name
      {"X-Empty", "close", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(headerHasToken(kHeaders, c.name, c.token), c.listed) << c.name << " " << c.token;
}

TEST(HttpHeaders, TokensAndTrimming) {
  // The last text holds the punctuation allowed and both ends of each letter and digit range.
  for (std::string_view ok : {"GET", "X-Custom", "!#$%&'*+-.^_`|~09azAZ"}) EXPECT_TRUE(isHttpToken(ok)) << ok;
  for (std::string_view bad : {"", "a b", "a:b", "a\tb", "é", "(x)"}) EXPECT_FALSE(isHttpToken(bad)) << bad;
  EXPECT_EQ(trimHttpSpace(" \t a b\t "), "a b");
  EXPECT_EQ(trimHttpSpace(" \t "), "");
}

}  // namespace
}  // namespace tormel
