#pragma once
// IP addresses, UDP endpoints and networks as the configuration text writes them.
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tormel::wireguard {

struct IpAddr {
  uint8_t family = 0;  // 4 or 6; 0 when unset
  std::array<uint8_t, 16> bytes{};  // IPv4 in the first 4 bytes

  static std::optional<IpAddr> parse(std::string_view text);
  static IpAddr v4(const uint8_t* b);
  static IpAddr v6(const uint8_t* b);
  size_t size() const { return family == 4 ? 4 : 16; }
  std::string toString() const;
  auto operator<=>(const IpAddr&) const = default;
};

struct Endpoint {
  IpAddr addr;
  uint16_t port = 0;

  // "1.2.3.4:51820" or "[fd00::1]:51820"; literal addresses only.
  static std::optional<Endpoint> parse(std::string_view text);
  std::string toString() const;
  bool valid() const { return addr.family != 0; }
  auto operator<=>(const Endpoint&) const = default;
};

struct Prefix {
  IpAddr addr;  // with the host bits cleared
  uint8_t bits = 0;

  // "10.0.0.0/8" or "fd00::/64"; host bits are cleared.
  static std::optional<Prefix> parse(std::string_view text);
  static Prefix of(const IpAddr& a, uint8_t bits);
  bool contains(const IpAddr& a) const;
  std::string toString() const;
  auto operator<=>(const Prefix&) const = default;
};

// The source and destination of an IPv4 or IPv6 packet, and its length from the header;
// nullopt when the header is not whole.
struct PacketAddrs {
  IpAddr src, dst;
  size_t length = 0;
};
std::optional<PacketAddrs> packetAddrs(const uint8_t* p, size_t n);

}  // namespace tormel::wireguard
