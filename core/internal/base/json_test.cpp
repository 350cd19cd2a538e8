/*
 * Pins the exact text the JSON layer writes, the texts it accepts or refuses with their error
 * wording, and how values land in C++ records. The table-driven tests stream the input into most
 * assertions so that a failure names its row. Writing goes through Writer and encode; reading goes
 * through parse into a Value and then read or decode, and some tests join both directions to show
 * that data survives the trip. The records used here have their field lists in the same namespace,
 * where argument-dependent lookup finds them from the header's templates. Error texts are compared
 * whole, so rewording a message or shifting an offset means changing the tables too.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tormel::json {
namespace {

// ---------------------------------------------------------------- writing

TEST(JsonWrite, StringEscaping) {
  // The columns are std::string because one input holds a NUL byte, which would end a const char*
  // early; that row passes its length, 4, explicitly.
  struct Case {
    std::string in;
    std::string html;   // API escaping
    std::string plain;  // escapeHtml off
  };
  const Case cases[] = {
      {"plain", R"("plain")", R"("plain")"},
      {"", R"("")", R"("")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")", R"("a\"b\\c/d")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")", R"("\n\r\t\b\f")"},
      {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\"", "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a href=x>&amp;", R"("\u003ca href=x\u003e\u0026amp;")", R"("<a href=x>&amp;")"},
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")", R"("a\u2028b\u2029c")"},
      {"\u2027 \u00e9\u20ac\U0001F600 \uFFFD", "\"\u2027 \u00e9\u20ac\U0001F600 \uFFFD\"",
       "\"\u2027 \u00e9\u20ac\U0001F600 \uFFFD\""},
      // Invalid UTF-8: every byte that starts no valid sequence becomes one \ufffd.
      {"a\xff" "b", R"("a\ufffdb")", R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},                    // cut short
      {"\xe2\x82x", R"("\ufffd\ufffdx")", R"("\ufffd\ufffdx")"},                 // bad continuation
      {"\xc0\xaf", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},                    // overlong
      {"\xe0\x9f\xbf", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},    // overlong
      {"\xf0\x8f\xbf\xbf", R"("\ufffd\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd\ufffd")"},  // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},    // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd\ufffd")"},  // > U+10FFFF
      {"\x80\xe2\x80\xa8", R"("\ufffd\u2028")", R"("\ufffd\u2028")"},
  };
  for (const auto& c : cases) {
    std::string html, plain;
    appendQuoted(html, c.in, true);
    appendQuoted(plain, c.in, false);
    EXPECT_EQ(html, c.html) << c.in;
    EXPECT_EQ(plain, c.plain) << c.in;
  }
  // Keys follow the same rules, and the writer's option switches HTML escaping.
  Writer w(Writer::Options{.escapeHtml = false});
  w.object([&] { w.field("<k>", "<v>\u2028"); });
  EXPECT_EQ(w.text(), R"({"<k>":"<v>\u2028"})");
  // encode uses the default options, so one short string meets both the replacement of a bad byte
  // and the HTML escaping.
  EXPECT_EQ(encode(std::string("\xff<")), R"("\ufffd\u003c")");
}

TEST(JsonWrite, Numbers) {
  struct Case {
    double v;
    const char* want;
  };
  // The rows sit on both sides of the switch to exponent form: 1e-6 and 1e20 are written out in
  // full, 1e-7 and 1e21 are not. Digits are the fewest that read back to the same double, padded
  // with zeros up to the units: 9.999999999999999e20 becomes 16 digits and five zeros. Exponents
  // carry a plus sign when positive and no leading zeros.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {5.0, "5"},
      {-5.0, "-5"},
      {100.0, "100"},
      {0.1, "0.1"},
      {0.3, "0.3"},
      {1.5, "1.5"},
      {-3.14159, "-3.14159"},
      {123456789.0, "123456789"},
      {1e-6, "0.000001"},
      {0.000001234, "0.000001234"},
      {1e-7, "1e-7"},
      {-1.5e-8, "-1.5e-8"},
      {2.5e-7, "2.5e-7"},
      {1e-300, "1e-300"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {1.2345678901234568e20, "123456789012345680000"},
      {9.999999999999999e20, "999999999999999900000"},
      {1e21, "1e+21"},
      {-1.5e21, "-1.5e+21"},
      {1e100, "1e+100"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatNumber(c.v), c.want) << c.want;
    Writer w;
    w.number(c.v);
    EXPECT_EQ(w.text(), c.want);
    EXPECT_FALSE(w.failed());
    // What we write reads back as the same double.
    auto v = parse(w.text());
    ASSERT_TRUE(v) << c.want;
    // Starts at 1, a value no row uses, so a read that reported success without storing anything
    // would be noticed.
    double back = 1;
    ASSERT_TRUE(read(*v, back)) << c.want;
    EXPECT_EQ(back, c.v) << c.want;
    // -0.0 == 0.0 is true, so the comparison above cannot see a lost minus sign; this one can.
    EXPECT_EQ(std::signbit(back), std::signbit(c.v)) << c.want;
  }

  // Both ends of int64_t must come out digit for digit. A path through double would fail here,
  // since 9223372036854775807 has no exact double and would round to 9223372036854775808.
  EXPECT_EQ(encode(std::vector<int64_t>{std::numeric_limits<int64_t>::min(), -1, 0,
                                        std::numeric_limits<int64_t>::max()}),
            "[-9223372036854775808,-1,0,9223372036854775807]");
  // This value is above the int64_t maximum, so it depends on write() sending unsigned types to
  // uinteger; a cast to int64_t would print -1.
  EXPECT_EQ(encode(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(encode(uint16_t{65535}), "65535");
  // bool is excluded from the integer template, so this takes the bool overload and gives true,
  // not 1.
  EXPECT_EQ(encode(true), "true");

  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    Writer w;
    // JSON has no spelling for NaN or infinity. The integer after the bad number shows that the
    // null still counts as an element, so the comma and the rest of the array stay well formed,
    // and that a later good write does not clear the failed flag.
    w.array([&] {
      w.number(bad);
      w.integer(1);
    });
    EXPECT_TRUE(w.failed());
    EXPECT_EQ(w.text(), "[null,1]");
  }
}

TEST(JsonWrite, CompactAndIndented) {
  // One body serves both writers, so any difference between the two expected texts comes from the
  // options alone.
  auto body = [](Writer& w) {
    w.object([&] {
      w.field("a", 1);
      w.field("b", std::vector<int>{1, 2});
      w.field("c", std::vector<int>{});
      w.key("d");
      w.object([] {});
      w.key("e");
      w.array([&] {
        w.object([&] { w.field("f", "g"); });
        w.array([&] { w.null(); });
      });
      w.key("r");
      w.raw(R"({"x":[1,{}],"y":"<"})");
      // A parsed Value keeps its number as text, so 1.50 must come out with its trailing zero;
      // going through double would print 1.5.
      w.field("v", *parse(R"([1.50,{"k":null}])"));
      w.key("n");
      w.raw("12.50");
    });
  };
  Writer compact;
  body(compact);
  EXPECT_EQ(compact.text(),
            R"({"a":1,"b":[1,2],"c":[],"d":{},"e":[{"f":"g"},[null]],"r":{"x":[1,{}],"y":"<"},)"
            R"("v":[1.50,{"k":null}],"n":12.50})");

  // Go's MarshalIndent(v, "", "  "): nested raw text and values are laid out too, empty
  // containers stay on one line, no final newline.
  Writer indented(Writer::Options{.indent = 2});
  body(indented);
  EXPECT_EQ(indented.text(), R"({
  "a": 1,
  "b": [
    1,
    2
  ],
  "c": [],
  "d": {},
  "e": [
    {
      "f": "g"
    },
    [
      null
    ]
  ],
  "r": {
    "x": [
      1,
      {}
    ],
    "y": "\u003c"
  },
  "v": [
    1.50,
    {
      "k": null
    }
  ],
  "n": 12.50
})");
  EXPECT_FALSE(indented.failed());
  EXPECT_EQ(encodeIndented(std::vector<int>{}), "[]");
  EXPECT_EQ(encodeIndented(std::string("s")), R"("s")");

  // Unbalanced structure is reported rather than written.
  Writer bad;
  // An array closed as an object. The check is on the failed flag and not on the text, so callers
  // that build structure by hand need to look at failed() before using the output.
  bad.beginArray();
  bad.endObject();
  EXPECT_TRUE(bad.failed());
}

// Has one member for each kind of emptiness that isEmptyValue tells apart: absent optional, empty
// text, false, integer and floating zero, and empty list.
struct Optionals {
  std::optional<std::vector<std::string>> list;
  std::string text;
  bool flag = false;
  int64_t count = 0;
  double ratio = 0;
  std::vector<int> items;
  std::optional<int> maybe;
  std::vector<std::string> nulled;
};

// Has to be constexpr because Writer::value and readAny keep its result in a static constexpr
// variable. The order of entries is the order of keys in the output.
constexpr auto wireFields(Of<Optionals>) {
  return std::tuple{field("list", &Optionals::list),      omitEmpty("text", &Optionals::text),
                    omitEmpty("flag", &Optionals::flag),   omitEmpty("count", &Optionals::count),
                    omitEmpty("ratio", &Optionals::ratio), omitEmpty("items", &Optionals::items),
                    omitEmpty("maybe", &Optionals::maybe), nullIfEmpty("nulled", &Optionals::nulled)};
}

TEST(JsonWrite, NullEmptyAndOmitted) {
  Optionals o;
  // list uses the plain field(), so its nullopt is written null, and nulled turns its empty vector
  // into null. The six omitEmpty members between them vanish, keys included.
  EXPECT_EQ(encode(o), R"({"list":null,"nulled":null})");
  o.list.emplace();
  o.maybe = 0;  // present, even though zero
  EXPECT_EQ(encode(o), R"({"list":[],"maybe":0,"nulled":null})");
  // Designated initializers must follow the order in which the members are declared, so reordering
  // Optionals breaks this line. items holds a single 0 to show that a list counts as empty by its
  // length, not by its contents.
  o = Optionals{.list = std::vector<std::string>{"a"}, .text = "t", .flag = true, .count = -1, .ratio = 0.5,
                .items = {0}, .maybe = std::nullopt, .nulled = {"n"}};
  EXPECT_EQ(encode(o), R"({"list":["a"],"text":"t","flag":true,"count":-1,"ratio":0.5,"items":[0],"nulled":["n"]})");

  // The same list reads the record back.
  Optionals back;
  // Filled beforehand so that the null in the text has something to clear; on an empty vector the
  // final check would prove nothing.
  back.nulled = {"old"};
  ASSERT_TRUE(decode(R"({"LIST":["b"],"text":"u","flag":true,"count":2,"ratio":1.5,"items":[3],"maybe":0,"nulled":null})",
                     back));
  // Comparing an optional with a plain value is true only if the optional holds one, so this also
  // proves that list was set, found through the key LIST. The check on maybe below tells a present
  // 0 from an absent value in the same way.
  EXPECT_EQ(back.list, std::vector<std::string>{"b"});
  EXPECT_EQ(back.text, "u");
  EXPECT_TRUE(back.flag);
  EXPECT_EQ(back.count, 2);
  EXPECT_EQ(back.ratio, 1.5);
  EXPECT_EQ(back.items, std::vector<int>{3});
  EXPECT_EQ(back.maybe, 0);
  EXPECT_TRUE(back.nulled.empty());
}

// ---------------------------------------------------------------- parsing

TEST(JsonParse, ValidTexts) {
  struct Case {
    std::string in;
    std::string dump;
  };
  // Numbers come back exactly as typed: 1E5 keeps its capital, -0 its sign, and
  // -9223372036854775809, one below the int64_t range, is accepted because parsing does not
  // convert it. Range errors arise later, when a record is read. Strings are decoded and escaped
  // afresh, so \/ comes back as a bare slash.
  const Case cases[] = {
      {" \t\r\n{ \"a\" : [ 1 , -0.5e+3 , true , false , null , \"x\" ] } \n",
       R"({"a":[1,-0.5e+3,true,false,null,"x"]})"},
      {"[0,-0,1E5,1e-2,12.25,-9223372036854775809]", "[0,-0,1E5,1e-2,12.25,-9223372036854775809]"},
      {"{}", "{}"},
      {"[]", "[]"},
      {"[[],{}]", "[[],{}]"},
      {"{\"a\":1,\"a\":2,\"A\":3}", "{\"a\":1,\"a\":2,\"A\":3}"},  // duplicates kept, in order
      {"\"\\/\\b\\f\\n\\r\\t\\\"\\\\\"", "\"/\\b\\f\\n\\r\\t\\\"\\\\\""},
      {"\"<\\u2028>\"", R"("\u003c\u2028\u003e")"},  // dump uses the API escaping
  };
  for (const auto& c : cases) {
    auto v = parse(c.in);
    // ASSERT rather than EXPECT, because the lines below dereference v, which holds no value after
    // an error.
    ASSERT_TRUE(v) << c.in << ": " << v.error().text();
    EXPECT_EQ(v->dump(), c.dump) << c.in;
  }
}

TEST(JsonParse, StringDecoding) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {R"("\u00e9\u20AC")", "\u00e9\u20ac"},
      {R"("\ud83d\ude00")", "\U0001F600"},
      {R"("\u0000")", std::string(1, '\0')},
      {R"("\ud800")", "\uFFFD"},                        // lone high surrogate
      {R"("\udc00x")", "\uFFFDx"},                      // lone low surrogate
      {R"("\ud800\u0041")", "\uFFFDA"},                 // high surrogate, then no low one
      {R"("\ud800\ud800\udc00")", "\uFFFD\U00010000"},  // the second high surrogate pairs
      {"\"\xe2\x82\xac \xf0\x9f\x98\x80\"", "\u20ac \U0001F600"},
      {"\"a\xff" "b\"", "a\uFFFDb"},
      {"\"\xe2\x82\"", "\uFFFD\uFFFD"},
      {"\"\xed\xa0\x80\"", "\uFFFD\uFFFD\uFFFD"},
      {"\"\xc0\xaf\\n\"", "\uFFFD\uFFFD\n"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.in);
    ASSERT_TRUE(v) << c.in << ": " << v.error().text();
    ASSERT_TRUE(v->isString()) << c.in;
    EXPECT_EQ(v->asString(), c.want) << c.in;
  }
}

TEST(JsonParse, InvalidTexts) {
  struct Case {
    std::string in;
    std::string err;
  };
  // Text that stops too early is reported without an offset; a wrong character is reported with
  // one.
  const std::string end = "json: unexpected end of input";
  // ch is the character as the message shows it, not as it stands in the input: control and
  // non-ASCII bytes appear as \x0a or \xef, and a single quote as \'. off counts bytes from 0, so
  // in [1,] the closing bracket is at 3.
  auto at = [](std::string ch, int off) {
    return "json: invalid character '" + ch + "' at offset " + std::to_string(off);
  };
  // Neighbouring rows separate the two kinds of error: tru could still become true and hits the
  // end, while trux is already wrong at offset 3. In 01 the 0 is a complete number, so the
  // complaint is about the 1 after it.
  const Case cases[] = {
      {"", end},
      {"  \n", end},
      {"[1,]", at("]", 3)},
      {"{\"a\":1,}", at("}", 7)},
      {"[1 2]", at("2", 3)},
      {"1 2", at("2", 2)},
      {"{\"a\" 1}", at("1", 5)},
      {"{1:2}", at("1", 1)},
      {"{'a':1}", at("\\'", 1)},
      {"01", at("1", 1)},
      {"-", end},
      {"-a", at("a", 1)},
      {"1.", end},
      {"1.x", at("x", 2)},
      {"1e", end},
      {"1e+", end},
      {".5", at(".", 0)},
      {"+1", at("+", 0)},
      {"NaN", at("N", 0)},
      {"[Infinity]", at("I", 1)},
      {"// c\n1", at("/", 0)},
      {"/* c */ 1", at("/", 0)},
      {"tru", end},
      {"trux", at("x", 3)},
      {"nul", end},
      {"[1", end},
      {"{\"a\":", end},
      {"\"abc", end},
      {"\"a\nb\"", at("\\x0a", 2)},
      {"\"a\tb\"", at("\\x09", 2)},
      {"\"\\x\"", at("x", 2)},
      {"\"\\u12g4\"", at("g", 5)},
      {"\"\\u12", end},
      {"\xef\xbb\xbf{}", at("\\xef", 0)},  // byte order mark
  };
  for (const auto& c : cases) {
    auto v = parse(c.in);
    ASSERT_FALSE(v) << c.in;
    EXPECT_EQ(v.error().text(), c.err) << c.in;
    EXPECT_TRUE(isDecode(v.error())) << c.in;
  }
}

TEST(JsonParse, DepthLimit) {
  // Wraps the number 1 in depth containers; nested(2, true) gives {"k":{"k":1}}. The scalar inside
  // does not count as a level, as the accepted depth of 512 shows.
  auto nested = [](int depth, bool objects) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += objects ? "{\"k\":" : "[";
    s += "1";
    for (int i = 0; i < depth; ++i) s += objects ? "}" : "]";
    return s;
  };
  EXPECT_TRUE(parse(nested(512, false)));
  EXPECT_TRUE(parse(nested(512, true)));
  auto deep = parse(nested(513, false));
  ASSERT_FALSE(deep);
  // Offsets start at 0, so the 513th opening bracket, the first one refused, stands at offset 512.
  EXPECT_EQ(deep.error().text(), "json: nesting deeper than 512 at offset 512");
  EXPECT_TRUE(isDecode(deep.error()));
  EXPECT_FALSE(parse(nested(513, true)));
  // Far deeper input fails the same way instead of exhausting the stack.
  EXPECT_FALSE(parse(std::string(1000000, '[')));
  EXPECT_FALSE(parseFirst(std::string(1000000, '[')));
}

TEST(JsonParse, FirstValue) {
  struct Case {
    std::string in;
    bool empty;
    std::string dump;  // empty: an error is expected
    std::string err = "";
  };
  // Reading stops as soon as the first value is complete, so 123abc yields 123 and the stray 0xff
  // after "s" raises no error, whereas parse would refuse both. White space alone and the word
  // null both give a null value; the flag is what tells them apart.
  const Case cases[] = {
      {"", true, "null"},
      {" \r\n\t ", true, "null"},
      {"null", false, "null"},
      {" {\"a\":1} trailing garbage {", false, R"({"a":1})"},
      {"{\"a\":1}{\"b\":2}", false, R"({"a":1})"},
      {"[1]]", false, "[1]"},
      {"123abc", false, "123"},
      {"\"s\"\xff", false, R"("s")"},
      {"[1,", false, "", "json: unexpected end of input"},
      {"  x", false, "", "json: invalid character 'x' at offset 2"},
  };
  for (const auto& c : cases) {
    // Starts as the opposite of the expected answer, so parseFirst has to write the flag in both
    // directions, false as well as true.
    bool empty = !c.empty;
    auto v = parseFirst(c.in, &empty);
    // An empty dump column marks a row that must fail. The flag is not checked for those rows.
    if (c.dump.empty()) {
      ASSERT_FALSE(v) << c.in;
      EXPECT_EQ(v.error().text(), c.err);
      EXPECT_TRUE(isDecode(v.error()));
      continue;
    }
    ASSERT_TRUE(v) << c.in << ": " << v.error().text();
    EXPECT_EQ(v->dump(), c.dump) << c.in;
    EXPECT_EQ(empty, c.empty) << c.in;
  }
  EXPECT_TRUE(parseFirst(""));  // the flag is optional
}

// ---------------------------------------------------------------- reading into records

struct Inner {
  std::string name;
  int64_t n = 0;
  // EXPECT_EQ on an Inner, or on a vector of them, needs this comparison.
  bool operator==(const Inner&) const = default;
};

constexpr auto wireFields(Of<Inner>) { return std::tuple{field("name", &Inner::name), field("n", &Inner::n)}; }

// Covers the different reading paths: text, bool, double, the integer types with their own
// overloads, uint16_t through the range-checked template, optionals, a list of records, a nested
// record, and a Value that takes whatever is there.
struct Record {
  std::string id;
  std::string email;
  bool active = false;
  double score = 0;
  int64_t count = 0;
  uint64_t big = 0;
  int small = 0;
  uint16_t port = 0;
  std::optional<std::vector<std::string>> tags;
  std::vector<Inner> inners;
  std::optional<int64_t> limit;
  Inner inner;
  std::optional<std::string> renewsAt;
  Value extra;
};

// Must be visible before the first encode or decode of a Record: the header tests for it with a
// concept, and a type without it is handed to the plain read() and write() overloads. Reading also
// walks this list and not the text, so when several fields are wrong the one listed earliest here
// gives the error.
constexpr auto wireFields(Of<Record>) {
  return std::tuple{field("id", &Record::id),           field("email", &Record::email),
                    field("active", &Record::active),   field("score", &Record::score),
                    field("count", &Record::count),     field("big", &Record::big),
                    field("small", &Record::small),     field("port", &Record::port),
                    field("tags", &Record::tags),       omitEmpty("inners", &Record::inners),
                    omitEmpty("limit", &Record::limit), field("inner", &Record::inner),
                    omitEmpty("renewsAt", &Record::renewsAt), field("extra", &Record::extra)};
}

// Sets each member to something other than its default, so a field that is reset, skipped or left
// out shows up in a comparison.
Record filled() {
  Record r;
  r.id = "id-1";
  r.email = "a@b.c";
  r.active = true;
  r.score = 2.5;
  r.count = -7;
  r.big = 9;
  r.small = 3;
  r.port = 51820;
  r.tags = std::vector<std::string>{"x"};
  r.inners = {Inner{"i", 1}};
  r.limit = 10;
  r.inner = Inner{"in", 2};
  r.renewsAt = "2026-01-01T00:00:00Z";
  r.extra = *parse(R"({"k":[1,2.50]})");
  return r;
}

TEST(JsonRead, KeysMatchExactlyThenWithoutCase) {
  Record r;
  ASSERT_TRUE(decode(R"({"ID":"a","Email":"exact-later","email":"exact","EMAIL":"folded-last",)"
                     R"("unknown":[1,{"x":null}],"Inner":{"NAME":"n"},"PORT":443})",
                     r));
  EXPECT_EQ(r.id, "a");
  EXPECT_EQ(r.email, "exact");  // an exact match wins over a later one differing in case
  EXPECT_EQ(r.inner.name, "n");
  EXPECT_EQ(r.port, 443);

  // Decodes into the same record on purpose: id still holds "a" from above, which is how a null
  // that changes nothing can be seen.
  ASSERT_TRUE(decode(R"({"Id":"first","iD":"last","id":null})", r));
  EXPECT_EQ(r.id, "a");  // the exact match is null: left alone, no fall-back to other spellings
  ASSERT_TRUE(decode(R"({"Id":"first","iD":"last"})", r));
  EXPECT_EQ(r.id, "last");

  // Exact and case-blind matches compete here. "a" finds 1 although "A" comes later, because an
  // exact match wins; "B" has no exact match and takes the last "b", which is 4; "ab" shows that a
  // key which merely begins alike does not match.
  const Value obj = *parse(R"({"a":1,"A":2,"b":3,"b":4})");
  ASSERT_NE(obj.find("a"), nullptr);
  EXPECT_EQ(obj.find("a")->literal(), "1");
  EXPECT_EQ(obj.find("B")->literal(), "4");
  EXPECT_EQ(obj.find("c"), nullptr);
  EXPECT_EQ(obj.find("ab"), nullptr);
}

TEST(JsonRead, NullSemantics) {
  Record r = filled();
  ASSERT_TRUE(decode(R"({"id":null,"active":null,"score":null,"count":null,"big":null,"small":null,"port":null,)"
                     R"("tags":null,"inners":null,"limit":null,"inner":null,"renewsAt":null,"extra":null})",
                     r));
  // A second, untouched copy to compare with, since r has been through the decode.
  Record want = filled();
  EXPECT_EQ(r.id, want.id);
  EXPECT_EQ(r.active, want.active);
  EXPECT_EQ(r.score, want.score);
  EXPECT_EQ(r.count, want.count);
  EXPECT_EQ(r.big, want.big);
  EXPECT_EQ(r.small, want.small);
  EXPECT_EQ(r.port, want.port);
  EXPECT_EQ(r.inner, want.inner);
  EXPECT_FALSE(r.tags.has_value());  // optional reset
  EXPECT_TRUE(r.inners.empty());     // list emptied
  EXPECT_FALSE(r.limit.has_value());
  EXPECT_FALSE(r.renewsAt.has_value());
  EXPECT_TRUE(r.extra.isNull());  // a Value takes what is there

  Record top = filled();
  // readObject returns on null before it looks up any field, so a null in place of the whole
  // record is a success that changes nothing.
  ASSERT_TRUE(decode("null", top));
  EXPECT_EQ(top.id, "id-1");
  // An empty list is not null.
  ASSERT_TRUE(decode(R"({"tags":[]})", top));
  ASSERT_TRUE(top.tags.has_value());
  EXPECT_TRUE(top.tags->empty());
}

TEST(JsonRead, Numbers) {
  Record r;
  // The largest or smallest value of each integer type must be accepted; WrongTypesAndRanges holds
  // the values one step beyond.
  ASSERT_TRUE(decode(R"({"count":-9223372036854775808,"big":18446744073709551615,"small":-2147483648,)"
                     R"("port":65535,"score":5})",
                     r));
  EXPECT_EQ(r.count, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(r.big, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(r.small, std::numeric_limits<int>::min());
  EXPECT_EQ(r.port, 65535);
  EXPECT_EQ(r.score, 5.0);
  // Below the smallest double reads as zero, like Go.
  ASSERT_TRUE(decode(R"({"score":-1e-400})", r));
  EXPECT_EQ(r.score, 0.0);
  // The sign survives the underflow to zero. Too small is not an error, unlike too large: 1e400 is
  // refused in WrongTypesAndRanges.
  EXPECT_TRUE(std::signbit(r.score));
  ASSERT_TRUE(decode(R"({"score":0.0000000000000000000001e-330})", r));
  EXPECT_EQ(r.score, 0.0);
  // About three times the smallest positive double, so it is a subnormal that has to be kept and
  // not flushed to zero.
  ASSERT_TRUE(decode(R"({"score":1.5e-323})", r));
  EXPECT_EQ(r.score, 1.5e-323);
}

TEST(JsonRead, WrongTypesAndRanges) {
  struct Case {
    std::string in;
    std::string err;
  };
  // Integers are judged by how the number is written, so 1.0 and 1e2 are refused although their
  // values are whole. -1 into uint64 is a proper integer and therefore a range error, not a type
  // error. Each record level adds its own field prefix, so the bad n inside inners names both
  // keys, but a list adds no index.
  const Case cases[] = {
      {R"({"count":1.5})", R"(json: field "count" : json: cannot read number 1.5 into int64)"},
      {R"({"count":1.0})", R"(json: field "count" : json: cannot read number 1.0 into int64)"},
      {R"({"count":1e2})", R"(json: field "count" : json: cannot read number 1e2 into int64)"},
      {R"({"count":"1"})", R"(json: field "count" : json: cannot read string into int64)"},
      {R"({"count":9223372036854775808})",
       R"(json: field "count" : json: number 9223372036854775808 out of range for int64)"},
      {R"({"big":-1})", R"(json: field "big" : json: number -1 out of range for uint64)"},
      {R"({"big":18446744073709551616})",
       R"(json: field "big" : json: number 18446744073709551616 out of range for uint64)"},
      {R"({"small":2147483648})", R"(json: field "small" : json: number 2147483648 out of range for int)"},
      {R"({"small":true})", R"(json: field "small" : json: cannot read bool into int)"},
      {R"({"port":65536})", R"(json: field "port" : json: number 65536 out of range for uint16)"},
      {R"({"port":80.5})", R"(json: field "port" : json: cannot read number 80.5 into uint16)"},
      {R"({"score":1e400})", R"(json: field "score" : json: number 1e400 out of range for double)"},
      {R"({"score":"1"})", R"(json: field "score" : json: cannot read string into double)"},
      {R"({"active":1})", R"(json: field "active" : json: cannot read number 1 into bool)"},
      {R"({"active":"true"})", R"(json: field "active" : json: cannot read string into bool)"},
      {R"({"id":1})", R"(json: field "id" : json: cannot read number 1 into string)"},
      {R"({"id":{}})", R"(json: field "id" : json: cannot read object into string)"},
      {R"({"tags":"a"})", R"(json: field "tags" : json: cannot read string into a list)"},
      {R"({"inners":[{"n":"x"}]})", R"(json: field "inners" : json: field "n" : json: cannot read string into int64)"},
      {R"({"inner":[]})", R"(json: field "inner" : json: cannot read array into an object)"},
      {R"([])", R"(json: cannot read array into an object)"},
      {R"("x")", R"(json: cannot read string into an object)"},
      // The first error is kept.
      {R"({"count":"x","small":"y"})", R"(json: field "count" : json: cannot read string into int64)"},
      // A text that is not JSON at all.
      {R"({"id":)", "json: unexpected end of input"},
  };
  for (const auto& c : cases) {
    // A fresh record for each row, so nothing read by an earlier row can affect a later one.
    Record r;
    auto s = decode(c.in, r);
    ASSERT_FALSE(s) << c.in;
    EXPECT_EQ(s.error().text(), c.err) << c.in;
    EXPECT_TRUE(isDecode(s.error())) << c.in;
  }

  // A failed field leaves it alone while the other fields are still read.
  Record r;
  r.count = 4;
  // Fields remembers the error and carries on, so id is stored even though decode fails. A caller
  // that needs all or nothing must decode into a temporary and copy it on success.
  ASSERT_FALSE(decode(R"({"count":1.5,"id":"kept"})", r));
  EXPECT_EQ(r.count, 4);
  EXPECT_EQ(r.id, "kept");
  // A failed list leaves the list as it was.
  r.inners = {Inner{"old", 1}};
  // The first element is valid and the second is not. read() builds the new list in a local vector
  // and moves it into place after the last element succeeds, so the half-built list with "new" is
  // dropped.
  ASSERT_FALSE(decode(R"({"inners":[{"name":"new"},1]})", r));
  EXPECT_EQ(r.inners, (std::vector<Inner>{Inner{"old", 1}}));
}

TEST(JsonRead, RoundTrip) {
  Record r = filled();
  // Mixes the characters that are escaped for different reasons (HTML, line separator, quote,
  // backslash, newline) with é and an emoji, which must pass through as plain UTF-8.
  r.email = "<\u2028&\u00e9\U0001F600\"\\\n>";
  std::string text = encode(r);
  EXPECT_EQ(text,
            R"({"id":"id-1","email":"\u003c\u2028\u0026é😀\"\\\n\u003e","active":true,"score":2.5,"count":-7,)"
            R"("big":9,"small":3,"port":51820,"tags":["x"],"inners":[{"name":"i","n":1}],"limit":10,)"
            R"("inner":{"name":"in","n":2},"renewsAt":"2026-01-01T00:00:00Z","extra":{"k":[1,2.50]}})");

  Record back;
  ASSERT_TRUE(decode(text, back));
  EXPECT_EQ(back.id, r.id);
  EXPECT_EQ(back.email, r.email);
  EXPECT_EQ(back.active, r.active);
  EXPECT_EQ(back.score, r.score);
  EXPECT_EQ(back.count, r.count);
  EXPECT_EQ(back.big, r.big);
  EXPECT_EQ(back.small, r.small);
  EXPECT_EQ(back.port, r.port);
  EXPECT_EQ(back.tags, r.tags);
  EXPECT_EQ(back.inners, r.inners);
  EXPECT_EQ(back.limit, r.limit);
  EXPECT_EQ(back.inner, r.inner);
  EXPECT_EQ(back.renewsAt, r.renewsAt);
  // Compared through its text, which also covers number spelling: 2.50 must not turn into 2.5.
  EXPECT_EQ(back.extra.dump(), r.extra.dump());
  // Encoding the copy again catches differences in any written field, including ones the checks
  // above might miss when a member is added to Record.
  EXPECT_EQ(encode(back), text);

  // The indented form reads back to the same record too.
  Record fromFile;
  ASSERT_TRUE(decode(encodeIndented(r), fromFile));
  // Compares compact texts, so the layout of the file form drops out and just the data counts.
  EXPECT_EQ(encode(fromFile), text);

  // The empty record: never-set optionals are null or left out, not empty.
  EXPECT_EQ(encode(Record{}),
            R"({"id":"","email":"","active":false,"score":0,"count":0,"big":0,"small":0,"port":0,"tags":null,)"
            R"("inner":{"name":"","n":0},"extra":null})");
}

}  // namespace
}  // namespace tormel::json
