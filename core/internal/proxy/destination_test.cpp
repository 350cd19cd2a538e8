#include "proxy/destination.h"

#include <gtest/gtest.h>

namespace tormel::proxy {
namespace {

TEST(Forbidden, LocalDestinationsAreRefused) {
  const char* refused[] = {
      // empty once brackets are gone
      "", "[]", "[[]]",
      // the localhost names, in any case, also written in full with the root dot
      "localhost", "LOCALHOST", "LocalHost.", "a.localhost", "x.y.LOCALHOST",
      // IPv4 loopback, private, link-local, multicast (link-local multicast among it), unspecified
      "127.0.0.1", "127.255.255.254", "10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.1.1",
      "169.254.169.254", "224.0.0.1", "224.0.0.251", "239.255.255.250", "0.0.0.0",
      // IPv6 loopback, unique local, link-local (with zones), multicast, unspecified
      "::1", "[::1]", "0:0:0:0:0:0:0:1", "fc00::1", "fd12:3456::1", "fe80::1", "fe80::1%eth0",
      "[fe80::1%25en0]", "febf::1", "ff02::1", "ff05::2", "ff0e::1", "::", "[::]",
      // IPv4-mapped IPv6 judged as the IPv4 address it carries
      "::ffff:127.0.0.1", "::ffff:10.0.0.1", "[::ffff:192.168.0.1]", "::ffff:7f00:1", "::ffff:a9fe:a9fe",
      "::ffff:0.0.0.0",
      // names a C resolver reads as these addresses
      "127.1", "0x7f.0.0.1", "0177.0.0.1", "2130706433", "017700000001", "0x7f000001", "10.1", "0",
      "192.168.257", "0xA9.0xfe.1.1",
  };
  for (const char* h : refused) EXPECT_TRUE(forbidden(h)) << h;
}

TEST(Forbidden, OtherDestinationsPassUnresolved) {
  const char* allowed[] = {
      "example.com", "localhost.example.com", "mylocalhost", "localhost-1", "100.64.0.1", "100.127.255.254",
      "8.8.8.8", "172.15.255.255", "172.32.0.1", "192.169.0.1", "169.255.0.1", "223.255.255.255",
      "240.0.0.1", "255.255.255.255", "0.0.0.1", "2001:db8::1", "[2606:4700::1111]", "fe00::1", "fec0::1",
      "::2", "::ffff:8.8.8.8", "64:ff9b::a00:1",
      // not addresses: resolved by the tunnel as names
      "1.2.3.4.5", "256.1.1.1", "08.0.0.1", "127.0.0.1.", "0x", "1.2.3.0x100", "::1::",
  };
  for (const char* h : allowed) EXPECT_FALSE(forbidden(h)) << h;
}

TEST(JoinHostPort, BracketsIPv6) {
  EXPECT_EQ(joinHostPort("example.com", "80"), "example.com:80");
  EXPECT_EQ(joinHostPort("::1", "443"), "[::1]:443");
  EXPECT_EQ(joinHostPort("fe80::1%eth0", "22"), "[fe80::1%eth0]:22");
  EXPECT_EQ(joinHostPort("", "1080"), ":1080");
}

}  // namespace
}  // namespace tormel::proxy
