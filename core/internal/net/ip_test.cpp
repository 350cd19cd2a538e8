/*
 * Runs tables of accepted and refused texts through the address, prefix and host:port parsers.
 * Each result is asserted before it is dereferenced, so a failed parse ends its test instead of
 * reading a value that is not there.
 */
#include "net/ip.h"

#include <gtest/gtest.h>

namespace tormel::net {
namespace {

TEST(IPAddr, CanonicalText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"203.0.113.7", "203.0.113.7"},
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},         // the longest zero run
      {"2001:0:0:1:0:0:1:1", "2001::1:0:0:1:1"},           // the first of equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},    // a single zero word stays
      {"::", "::"},
      {"::1", "::1"},
      {"fe80::", "fe80::"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
  };
  for (const auto& [in, want] : cases) {
    auto a = IPAddr::parse(in);
    ASSERT_TRUE(a) << in;
    EXPECT_EQ(a->str(), want) << in;
  }
  // The parser trims nothing, so a trailing space or a zone suffix is enough to refuse the text.
  for (const char* bad : {"", "1.2.3", "1.2.3.256", "01.2.3.4", "example.com", "fe80::1%en0", "1.2.3.4 "})
    EXPECT_FALSE(IPAddr::parse(bad)) << bad;
}

TEST(IPAddr, Prefix) {
  auto p = parsePrefix("10.64.0.2/32");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->addr.str(), "10.64.0.2");
  EXPECT_EQ(p->bits, 32);
  // The address is rewritten in canonical form, yet its host part ::2 survives the /64.
  p = parsePrefix("fd00::0:2/64");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->addr.str(), "fd00::2");
  // 33 and 129 are one past each family's limit; 08 and the inner space fail on their form, not
  // their value.
  for (const char* bad : {"10.64.0.2", "10.64.0.2/", "10.64.0.2/33", "fd00::2/129", "10.64.0.2/-1", "10.64.0.2/08",
                          "10.64.0.2/3 2"})
    EXPECT_FALSE(parsePrefix(bad)) << bad;
}

TEST(IPAddr, SplitHostPort) {
  struct Case {
    std::string in, host, port, error;
  };
  // An unbracketed IPv6 host is refused because the split at the last colon would leave colons in
  // the host.
  const std::vector<Case> cases = {
      {"203.0.113.7:51820", "203.0.113.7", "51820", ""},
      {"[2001:db8::1]:51820", "2001:db8::1", "51820", ""},
      {"example.com:80", "example.com", "80", ""},
      {":80", "", "80", ""},
      {"203.0.113.7", "", "", "adresse \"203.0.113.7\" : port manquant"},
      {"[2001:db8::1]", "", "", "adresse \"[2001:db8::1]\" : port manquant"},
      {"2001:db8::1:80", "", "", "adresse \"2001:db8::1:80\" : trop de ':'"},
      {"[2001:db8::1:80", "", "", "adresse \"[2001:db8::1:80\" : ']' manquant"},
      {"[a]b:80", "", "", "adresse \"[a]b:80\" : port manquant"},
      {"a[b]:80", "", "", "adresse \"a[b]:80\" : '[' inattendu"},
  };
  for (const auto& c : cases) {
    auto hp = splitHostPort(c.in);
    // An empty error marks a case that must split. Otherwise the full message is compared, so
    // rewording one in splitHostPort means changing this table too.
    if (c.error.empty()) {
      ASSERT_TRUE(hp) << c.in << ": " << hp.error().text();
      EXPECT_EQ(hp->host, c.host);
      EXPECT_EQ(hp->port, c.port);
    } else {
      ASSERT_FALSE(hp) << c.in;
      EXPECT_EQ(hp.error().text(), c.error);
    }
  }
}

}  // namespace
}  // namespace tormel::net
