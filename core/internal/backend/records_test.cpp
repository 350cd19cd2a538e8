/*
 * Pins the JSON text of the backend records in both directions, and how far the decoder tolerates
 * other input. A table of records goes through expectWire, which compares the exact text written
 * and then checks that reading that text gives an equal record. The later tests feed hand-written
 * JSON instead: unknown keys, odd key case, nulls, broken UTF-8 and values of the wrong type. Key
 * order, dropped keys and the choice between null and [] are all part of the compared text, so a
 * change to a record's fields shows up here as a mismatch.
 */
#include "backend/records.h"

#include <gtest/gtest.h>

#include <functional>

namespace tormel::backend {
namespace {

// Encodes rec, compares with want, decodes want into a fresh record and compares with rec.
template <class T>
void expectWire(const T& rec, const std::string& want) {
  // EXPECT rather than ASSERT, so the decoding half still runs when the text differs. Whole
  // strings are compared: key order, spacing and escapes count, not just the meaning of the JSON.
  EXPECT_EQ(json::encode(rec), want);
  // Starts from zero values, so a key left out of want must stand for the zero value of its field,
  // or the comparison below fails.
  T back{};
  auto s = json::decode(want, back);
  // A failed ASSERT leaves only this function, not the calling test.
  ASSERT_TRUE(s) << s.error().text();
  // EXPECT_TRUE needs only operator== from T, and the re-encoded text shows which field differs.
  EXPECT_TRUE(back == rec) << "decoded differs from the record; re-encoded: " << json::encode(back);
}

// Each case checks a different record type, so the table holds closures of one common type instead
// of records.
struct WireCase {
  const char* name;
  std::function<void()> check;
};

// Used by the Connection case and the full Provisioning case, whose expected texts both spell out
// these values; a change here must be made in both.
Gateway fullGateway() {
  return Gateway{"gw-1", "Paris", "203.0.113.10:51820", "cGs=", Attestation{"1.2.0", "ab12", "cmVw", true}};
}

TEST(Records, WireFormOfEveryRecord) {
  const std::vector<WireCase> cases = {
      {"User with renewal", [] {
         // Values are given by position, so {2, 5} is used 2 and max 5. Swapping two members of
         // the same type in a record would still compile, but would put the values under each
         // other's keys.
         expectWire(User{"u1", "a@b.fr", "premium", true, 42, {2, 5}, "2025-01-31"},
                    R"({"id":"u1","email":"a@b.fr","plan":"premium","isAdmin":true,"credits":42,)"
                    R"("devices":{"used":2,"max":5},"renewsAt":"2025-01-31"})");
       }},
      {"User without renewal omits renewsAt", [] {
         // Only the empty renewsAt loses its key. A false isAdmin and the zeros in credits and
         // used are still written.
         expectWire(User{"u1", "a@b.fr", "free", false, 0, {0, 1}, ""},
                    R"({"id":"u1","email":"a@b.fr","plan":"free","isAdmin":false,"credits":0,)"
                    R"("devices":{"used":0,"max":1}})");
       }},
      {"Device", [] {
         expectWire(Device{"d1", "Mac", "macos", "2024-05-01T10:00:00Z", true},
                    R"({"id":"d1","name":"Mac","platform":"macos","lastSeenAt":"2024-05-01T10:00:00Z","current":true})");
       }},
      {"DeviceRegistration", [] {
         expectWire(DeviceRegistration{"Mac", "macos", "cHVi", "c2ln"},
                    R"({"name":"Mac","platform":"macos","publicKey":"cHVi","signingKey":"c2ln"})");
       }},
      {"Country with every field", [] {
         // After "cold" come ready, latencyMs, premium and available, in that order.
         expectWire(Country{"FR", "France", "Paris", "demand", "cold", true, 12, true, true, {"vpn", "proxy"},
                            "Europe/Paris"},
                    R"({"code":"FR","name":"France","city":"Paris","source":"demand","availability":"cold",)"
                    R"("ready":true,"latencyMs":12,"premium":true,"available":true,"modes":["vpn","proxy"],)"
                    R"("timezone":"Europe/Paris"})");
       }},
      {"Country omits availability, modes and timezone when empty", [] {
         // An empty modes list loses its key altogether, unlike the TunnelParams lists, which
         // write null or []. The false values of ready and premium stay.
         expectWire(Country{"DE", "Allemagne", "Berlin", "server", "", false, 30, false, true, {}, ""},
                    R"({"code":"DE","name":"Allemagne","city":"Berlin","source":"server","ready":false,)"
                    R"("latencyMs":30,"premium":false,"available":true})");
       }},
      {"Plan", [] {
         expectWire(Plan{"premium", "Premium", 999, "month", true, 5, true},
                    R"({"id":"premium","label":"Premium","priceCents":999,"interval":"month",)"
                    R"("recommended":true,"maxDevices":5,"allCountries":true})");
       }},
      {"Connection", [] {
         // The lists are spelled out as vectors because a bare {} would leave an optional list
         // never set, and that writes null.
         expectWire(
             Connection{"s1", "ready", fullGateway(),
                        TunnelParams{"10.64.0.2/32", std::vector<std::string>{"10.64.0.1"},
                                     std::vector<std::string>{"0.0.0.0/0", "::/0"}},
                        Exit{"server", "x1", "Paris", "198.51.100.7"}},
             R"({"sessionId":"s1","status":"ready","gateway":{"id":"gw-1","city":"Paris",)"
             R"("endpoint":"203.0.113.10:51820","publicKey":"cGs=","attestation":{"version":"1.2.0",)"
             R"("measurement":"ab12","report":"cmVw","registered":true}},"tunnel":{"address":"10.64.0.2/32",)"
             R"("dns":["10.64.0.1"],"allowedIps":["0.0.0.0/0","::/0"]},)"
             R"("exit":{"kind":"server","id":"x1","city":"Paris","ip":"198.51.100.7"}})");
       }},
      {"TunnelParams lists: never set is null, set empty is []", [] {
         // Both states must survive the round trip: null reads back as never set, [] as set and
         // empty.
         expectWire(TunnelParams{"10.0.0.2/32", std::nullopt, std::vector<std::string>{}},
                    R"({"address":"10.0.0.2/32","dns":null,"allowedIps":[]})");
       }},
      {"Provisioning without optional parts omits their keys", [] {
         // The second step has {} for its ms and so writes no ms key, while the first writes 120.
         // The fields not named here keep their defaults, and those keys are absent too.
         expectWire(Provisioning{.status = "provisioning",
                                 .steps = std::vector<Step>{{"reserved", "done", 120}, {"starting", "active", {}}},
                                 .etaSeconds = 7},
                    R"({"status":"provisioning","steps":[{"key":"reserved","state":"done","ms":120},)"
                    R"({"key":"starting","state":"active"}],"etaSeconds":7})");
       }},
      {"Provisioning with never-set steps writes null", [] {
         // Neither steps nor etaSeconds is set, yet both keys appear, as null and 0. The
         // alternatives key appears because the list has elements.
         expectWire(Provisioning{.status = "failed", .alternatives = {"DE", "NL"}},
                    R"({"status":"failed","steps":null,"etaSeconds":0,"alternatives":["DE","NL"]})");
       }},
      {"Provisioning with every part; a present 0 lost packets is written", [] {
         // The {} after etaSeconds is an empty alternatives list, so that key is dropped. The
         // closing 350 and 0 are switchMs and lostPackets.
         Provisioning p{"ready", std::vector<Step>{}, 0, {}, "s2", fullGateway(),
                        TunnelParams{"10.0.0.3/32", std::nullopt, std::nullopt},
                        Exit{"relay", "x2", "Lyon", "192.0.2.1"}, 350, 0};
         expectWire(p, R"({"status":"ready","steps":[],"etaSeconds":0,"sessionId":"s2","gateway":{"id":"gw-1",)"
                       R"("city":"Paris","endpoint":"203.0.113.10:51820","publicKey":"cGs=","attestation":)"
                       R"({"version":"1.2.0","measurement":"ab12","report":"cmVw","registered":true}},)"
                       R"("tunnel":{"address":"10.0.0.3/32","dns":null,"allowedIps":null},)"
                       R"("exit":{"kind":"relay","id":"x2","city":"Lyon","ip":"192.0.2.1"},)"
                       R"("switchMs":350,"lostPackets":0})");
       }},
      {"Receipt without anchor writes null", [] {
         // A missing anchor keeps its key with null, where a missing gateway in Provisioning drops
         // it. The two empty signatures are written as empty texts.
         expectWire(Receipt{"canon", "ab", ReceiptSignatures{"", ""}, std::nullopt, "a2V5"},
                    R"({"canonical":"canon","hash":"ab","signatures":{"device":"","exit":""},)"
                    R"("anchor":null,"registryKey":"a2V5"})");
       }},
      {"Receipt with anchor and proof", [] {
         // The flag of each proof step is its left key, so h1 is written with false and h2 with
         // true. The order of the steps is compared as well.
         Anchor a{7, "2024-05-01T10:00:00Z", "rr", "c2ln", "ll",
                  std::vector<anchor::Step>{{"h1", false}, {"h2", true}}};
         expectWire(Receipt{"canon", "ab", ReceiptSignatures{"ZGV2", "ZXhp"}, a, "a2V5"},
                    R"({"canonical":"canon","hash":"ab","signatures":{"device":"ZGV2","exit":"ZXhp"},)"
                    R"("anchor":{"block":7,"at":"2024-05-01T10:00:00Z","root":"rr","signature":"c2ln",)"
                    R"("leaf":"ll","proof":[{"hash":"h1","left":false},{"hash":"h2","left":true}]},)"
                    R"("registryKey":"a2V5"})");
       }},
      {"Anchor with never-set proof writes null", [] {
         // The proof list follows the same rule as the TunnelParams lists.
         expectWire(Anchor{1, "t", "r", "s", "l", std::nullopt},
                    R"({"block":1,"at":"t","root":"r","signature":"s","leaf":"l","proof":null})");
       }},
      {"RelayStatus floats in shortest form", [] {
         // The 0.1 must not grow into the longer digits of its binary value, and the whole 5 gets
         // no ".0". The short text must still read back as exactly the same number for the
         // equality check to pass.
         expectWire(RelayStatus{true, 5, 0.1, 3, 4, 100, 6},
                    R"({"enabled":true,"capGb":5,"todayGb":0.1,"peers":3,"signedToday":4,"credits":100,)"
                    R"("creditsToday":6})");
       }},
      {"RelayUpdate", [] {
         expectWire(RelayUpdate{true, 2.5, "d1", true},
                    R"({"enabled":true,"capGb":2.5,"deviceId":"d1","consent":true})");
       }},
      {"Heartbeat with country and charging", [] {
         // 18446744073709551615 is 2^64 - 1, the largest 64-bit unsigned value. Passing it through
         // a double would round it to 2^64, so this case needs integers to be written and read as
         // integers.
         expectWire(Heartbeat{"d1", "wifi", "FR", true, 18446744073709551615ULL, 9},
                    R"({"deviceId":"d1","network":"wifi","country":"FR","charging":true,)"
                    R"("bytesUp":18446744073709551615,"bytesDown":9})");
       }},
      {"Heartbeat omits empty country and false charging", [] {
         // Dropping a key is decided field by field, not by type: a false charging goes, while
         // User writes a false isAdmin. The zero byte counts stay.
         expectWire(Heartbeat{"d1", "ethernet", "", false, 0, 0},
                    R"({"deviceId":"d1","network":"ethernet","bytesUp":0,"bytesDown":0})");
       }},
      {"RegistryVersion", [] {
         expectWire(RegistryVersion{"1.2.0", "2024-04-01T00:00:00Z", "ab12", "https://example.org/src", true},
                    R"({"version":"1.2.0","publishedAt":"2024-04-01T00:00:00Z","measurement":"ab12",)"
                    R"("sourceUrl":"https://example.org/src","current":true})");
       }},
      {"HubInfo", [] {
         expectWire(HubInfo{"hub:443", "hub.example", "t", "2024-05-01T10:00:00Z"},
                    R"({"endpoint":"hub:443","serverName":"hub.example","token":"t","expiresAt":"2024-05-01T10:00:00Z"})");
       }},
      {"Texts are escaped as the wire writes them", [] {
         // The city is the UTF-8 form of U+2028, which must come out as an escape, as must <, >
         // and &. The expected text is a raw string, so its backslashes are the very characters on
         // the wire.
         expectWire(Exit{"a<b>&c", "\"q\"\\", "\xe2\x80\xa8", "\n"},
                    R"({"kind":"a\u003cb\u003e\u0026c","id":"\"q\"\\","city":"\u2028","ip":"\n"})");
       }},
  };
  for (const auto& c : cases) {
    // Failures are reported at the same few lines of expectWire whatever the case, so the trace is
    // what names the case.
    SCOPED_TRACE(c.name);
    c.check();
  }
}

TEST(Records, ReadingIsLenient) {
  // Unknown keys are ignored, key case does not matter, missing keys and nulls give zero values.
  Country c;
  ASSERT_TRUE(json::decode(R"({"CODE":"FR","Name":"France","extra":{"x":[1,2]},"city":null,"modes":null,)"
                           R"("latencyMs":null,"ready":true})",
                           c));
  // The full record is compared, so a value landing in a field the text never mentions, such as
  // source or premium, would fail too.
  EXPECT_EQ(c, (Country{"FR", "France", "", "", "", true, 0, false, false, {}, ""}));

  // An exact key wins over one that differs only by case.
  Device d;
  ASSERT_TRUE(json::decode(R"({"ID":"upper","id":"exact"})", d));
  EXPECT_EQ(d.id, "exact");

  // null optionals stay absent; null lists that keep the difference stay never-set.
  Provisioning p;
  ASSERT_TRUE(json::decode(R"({"status":"ready","steps":null,"gateway":null,"lostPackets":null})", p));
  EXPECT_FALSE(p.steps.has_value());
  EXPECT_FALSE(p.gateway.has_value());
  EXPECT_FALSE(p.lostPackets.has_value());
  // Decodes into the same p again, so steps and lostPackets must go from absent to present.
  ASSERT_TRUE(json::decode(R"({"steps":[],"lostPackets":0})", p));
  // Must hold before the next line dereferences steps.
  ASSERT_TRUE(p.steps.has_value());
  EXPECT_TRUE(p.steps->empty());
  // An absent optional never equals 0, so this checks presence as well as value.
  EXPECT_EQ(p.lostPackets, 0);

  // A whole-record null leaves the record as it was.
  User u;
  // The decode must also succeed: null is accepted at the top level, while a bare text there is an
  // error, as the wrong-type cases show.
  ASSERT_TRUE(json::decode("null", u));
  EXPECT_EQ(u, User{});
}

TEST(Records, InvalidUTF8FromTheServiceBecomesReplacementCharacters) {
  Device d;
  // The bytes ff and fe cannot occur in UTF-8, and c3 opens a two-byte sequence that the closing
  // quote cuts short.
  ASSERT_TRUE(json::decode("{\"name\":\"Mac\xff\xfe\",\"id\":\"a\xc3\"}", d));
  // One replacement character, ef bf bd in UTF-8, for each bad byte: two in, two out.
  EXPECT_EQ(d.name, "Mac\xef\xbf\xbd\xef\xbf\xbd");
  // The cut sequence gives one replacement and must not swallow the quote that ends the text.
  EXPECT_EQ(d.id, "a\xef\xbf\xbd");
}

TEST(Records, WrongTypesAreDecodeErrors) {
  struct Case {
    const char* name;
    std::function<Status()> decode;
  };
  // A wrong type deep inside a list or an optional record fails the whole decode, as with the
  // number in steps or the text in anchor.proof. The last two cases are broken syntax rather than
  // wrong types, and must give the same kind of error.
  const std::vector<Case> cases = {
      {"text given a number", [] { User u; return json::decode(R"({"id":5})", u); }},
      {"integer given a fraction", [] { User u; return json::decode(R"({"credits":1.5})", u); }},
      {"integer given a text", [] { Plan p; return json::decode(R"({"priceCents":"999"})", p); }},
      {"unsigned given a negative", [] { Heartbeat h; return json::decode(R"({"bytesUp":-1})", h); }},
      {"boolean given a text", [] { Device d; return json::decode(R"({"current":"true"})", d); }},
      {"record given a list", [] { User u; return json::decode(R"({"devices":[1]})", u); }},
      {"list given an object", [] { TunnelParams t; return json::decode(R"({"dns":{"a":1}})", t); }},
      {"list element of a wrong type", [] { Provisioning p; return json::decode(R"({"steps":[{"key":1}]})", p); }},
      {"nested optional record", [] { Receipt r; return json::decode(R"({"anchor":{"proof":[{"left":"x"}]}})", r); }},
      {"top level not an object", [] { Country c; return json::decode(R"("FR")", c); }},
      {"truncated text", [] { Receipt r; return json::decode(R"({"canonical":"ab)", r); }},
      {"trailing text", [] { Exit e; return json::decode(R"({"id":"x"} {})", e); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = c.decode();
    // The error is read on the next line, so a decode that succeeds ends the test here.
    ASSERT_FALSE(s);
    EXPECT_TRUE(isDecode(s.error())) << s.error().text();
  }
}

}  // namespace
}  // namespace tormel::backend
