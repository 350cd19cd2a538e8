#pragma once
// IP addresses and the small address texts the tunnel code reads: CIDR prefixes and "host:port".
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tormel::net {

// An IPv4 or IPv6 address (no zone).
class IPAddr {
 public:
  IPAddr() = default;  // no address
  // Dotted IPv4 or standard IPv6 text.
  static Result<IPAddr> parse(std::string_view text);
  // From the bytes of an address, in network order.
  static IPAddr from4(std::span<const uint8_t, 4> b);
  static IPAddr from16(std::span<const uint8_t, 16> b);

  bool valid() const { return family_ != 0; }
  bool is4() const { return family_ == 4; }
  bool is6() const { return family_ == 6; }
  // IPv4: the first 4 bytes are used.
  const std::array<uint8_t, 16>& bytes() const { return bytes_; }

  // Canonical text: dotted IPv4, or IPv6 in its shortest standard form (RFC 5952); "" for no address.
  std::string str() const;

  bool operator==(const IPAddr&) const = default;

 private:
  int family_ = 0;
  std::array<uint8_t, 16> bytes_{};
};

// Whether an address is this machine's or a local network's: loopback, private, link-local,
// multicast or unspecified. An IPv4-mapped IPv6 address is judged as the IPv4 address it carries.
bool isLocal(const IPAddr& a);

struct Prefix {
  IPAddr addr;
  int bits = 0;
};

// "address/bits"; the address keeps its host bits.
Result<Prefix> parsePrefix(std::string_view text);

struct HostPort {
  std::string host;  // an IPv6 host without its brackets
  std::string port;
};

// Splits "host:port" or "[host]:port".
Result<HostPort> splitHostPort(std::string_view text);

}  // namespace tormel::net
