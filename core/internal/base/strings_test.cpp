/*
 * Checks the text helpers against fixed inputs and exact results, with no state shared between the
 * tests. Quoting and port parsing run through tables of cases, so a new edge case is one more row;
 * the other tests call the helpers directly.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

namespace tormel {
namespace {

TEST(Strings, GoQuote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"abc", R"("abc")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"l1\nl2\tx\r", R"("l1\nl2\tx\r")"},
      {"é👍", "\"é👍\""},
      {std::string("\x00\x7f", 2), R"("\x00\x7f")"},
      {"\xff", R"("\xff")"},
      {"a\u2028b", R"("a\u2028b")"},
      {"\xc2\x85", R"("\u0085")"},
  };
  for (const auto& c : cases) EXPECT_EQ(goQuote(c.in), c.want) << c.in;
}

TEST(Strings, FormatVerbs) {
  EXPECT_EQ(strf("langue inconnue : %q", "xx"), "langue inconnue : \"xx\"");
  EXPECT_EQ(strf("%s %s : %w : %s", "route", "add -net x", Error("exit status 1"), "boom"),
            "route add -net x : exit status 1 : boom");
  EXPECT_EQ(strf("erreur %d", 503), "erreur 503");
  EXPECT_EQ(strf("100%% %v", true), "100% true");
  EXPECT_EQ(strf("%s %s", "a"), "a %!s(MISSING)");
  EXPECT_EQ(strf("%s", "a", 2), "a%!(EXTRA 2)");
}

TEST(Strings, TrimSplitJoin) {
  EXPECT_EQ(trimSpace("  \t a b \n"), "a b");
  EXPECT_EQ(trimSpace(" \n "), "");
  EXPECT_EQ(split("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
  // Empty input gives one empty part, not an empty vector.
  EXPECT_EQ(split("", ','), (std::vector<std::string>{""}));
  EXPECT_EQ(join({"a", "b"}, ", "), "a, b");
  EXPECT_TRUE(equalFoldAscii("Email", "eMAIL"));
  EXPECT_FALSE(equalFoldAscii("email", "emai1"));
  EXPECT_EQ(lowerAscii("CanCEL \xc3\x89"), "cancel \xc3\x89");
}

TEST(Strings, PortNumbers) {
  constexpr std::optional<uint16_t> none;
  struct Case {
    std::string text;
    std::optional<uint16_t> listen, dial;
  } cases[] = {
      {"80", 80, 80},
      {"65535", 65535, 65535},
      {"00080", 80, 80},
      {"0", 0, none},  // any port: listened on, never dialled
      {"000", 0, none},
      {"65536", none, none},
      {"99999999999999999999", none, none},
      {"", none, none},
      {"+80", none, none},
      {"-1", none, none},
      {" 80", none, none},
      {"80 ", none, none},
      {"0x50", none, none},
      {"http", none, none},
      {std::string("80\0", 3), none, none},
  };
  for (const auto& c : cases) {
    // Quoted so that spaces and the embedded NUL can be read in a failure message.
    SCOPED_TRACE(goQuote(c.text));
    EXPECT_EQ(parsePort(c.text, PortUse::Listen), c.listen);
    EXPECT_EQ(parsePort(c.text, PortUse::Dial), c.dial);
  }
}

TEST(Strings, Utf8Validity) {
  EXPECT_TRUE(validUtf8("Léa \u2028 \U0001F600"));
  EXPECT_FALSE(validUtf8("a\xff"));
  EXPECT_FALSE(validUtf8("\xed\xa0\x80"));  // a surrogate
  EXPECT_FALSE(validUtf8("\xc3"));            // cut short
  // The literal is split because a hex escape takes in every hex digit after it, and b is one.
  EXPECT_EQ(toValidUtf8("a\xff" "b\xc3"), "a\uFFFDb\uFFFD");
  EXPECT_EQ(toValidUtf8("Léa"), "Léa");
}

}  // namespace
}  // namespace tormel
