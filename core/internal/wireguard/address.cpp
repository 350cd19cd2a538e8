/*
 * Converts addresses, endpoints and networks between text and binary, and reads source and
 * destination out of raw IP packets. Endpoint::parse and Prefix::parse split their text and hand
 * the address part to IpAddr::parse, so one set of address rules covers them. Prefix::of clears
 * the host bits for both parsing and matching, which lets a network be tested by masking and
 * comparing. Input that does not fit comes back as nullopt.
 */
#include "wireguard/address.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace tormel::wireguard {

IpAddr IpAddr::v4(const uint8_t* b) {
  IpAddr a;
  a.family = 4;
  std::memcpy(a.bytes.data(), b, 4);
  return a;
}

IpAddr IpAddr::v6(const uint8_t* b) {
  IpAddr a;
  a.family = 6;
  std::memcpy(a.bytes.data(), b, 16);
  return a;
}

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
  // 45 characters is the longest IPv6 text, the form that ends in a dotted IPv4 address.
  if (text.empty() || text.size() > 45) return std::nullopt;
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  uint8_t buf[16];
  if (s.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, s.c_str(), buf) == 1) return v4(buf);
  } else if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    return v6(buf);
  }
  return std::nullopt;
}

std::string IpAddr::toString() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (family == 4) inet_ntop(AF_INET, bytes.data(), buf, sizeof buf);
  if (family == 6) inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  return buf;
}

namespace {
template <class T>
std::optional<T> parseNumber(std::string_view s) {
  T v{};
  // Leading zeros are refused, so "080" fails while a lone "0" passes. Overflow is caught by
  // from_chars: 65536 as a uint16_t gives nullopt.
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}
}  // namespace

std::optional<Endpoint> Endpoint::parse(std::string_view text) {
  // The last colon splits off the port, so the colons inside "[fd00::1]:51820" stay with the host.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  auto port = parseNumber<uint16_t>(text.substr(colon + 1));
  if (!port) return std::nullopt;
  std::optional<IpAddr> addr;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    addr = IpAddr::parse(host.substr(1, host.size() - 2));
    if (addr && addr->family != 6) return std::nullopt;
  } else {
    addr = IpAddr::parse(host);
    // An IPv6 host must have brackets: "fd00::1:80" would otherwise be read as fd00::1 with port
    // 80.
    if (addr && addr->family != 4) return std::nullopt;
  }
  if (!addr) return std::nullopt;
  return Endpoint{*addr, *port};
}

std::string Endpoint::toString() const {
  if (addr.family == 6) return "[" + addr.toString() + "]:" + std::to_string(port);
  return addr.toString() + ":" + std::to_string(port);
}

Prefix Prefix::of(const IpAddr& a, uint8_t bits) {
  Prefix p;
  p.addr = a;
  p.bits = bits;
  size_t total = a.size() * 8;
  for (size_t i = bits; i < total; ++i) p.addr.bytes[i / 8] &= static_cast<uint8_t>(~(0x80u >> (i % 8)));
  return p;
}

std::optional<Prefix> Prefix::parse(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = IpAddr::parse(text.substr(0, slash));
  std::string_view b = text.substr(slash + 1);
  auto bits = (b == "0") ? std::optional<unsigned>(0) : parseNumber<unsigned>(b);
  // The range check comes before the cast to uint8_t, where 256 would wrap to 0 and match a whole
  // family.
  if (!addr || !bits || *bits > addr->size() * 8) return std::nullopt;
  return of(*addr, static_cast<uint8_t>(*bits));
}

bool Prefix::contains(const IpAddr& a) const {
  if (a.family != addr.family) return false;
  return of(a, bits).addr == addr;
}

std::string Prefix::toString() const { return addr.toString() + "/" + std::to_string(bits); }

std::optional<PacketAddrs> packetAddrs(const uint8_t* p, size_t n) {
  if (n < 1) return std::nullopt;
  PacketAddrs r;
  switch (p[0] >> 4) {
    case 4: {
      if (n < 20) return std::nullopt;
      r.length = size_t(p[2]) << 8 | p[3];
      // A length below n is accepted, so bytes may trail the packet; the caller gets the real
      // length in r.length.
      if (r.length < 20 || r.length > n) return std::nullopt;
      r.src = IpAddr::v4(p + 12);
      r.dst = IpAddr::v4(p + 16);
      return r;
    }
    case 6: {
      if (n < 40) return std::nullopt;
      // The IPv6 length field leaves out the fixed 40-byte header, so a field of 100 means 140
      // bytes in total.
      r.length = (size_t(p[4]) << 8 | p[5]) + 40;
      if (r.length > n) return std::nullopt;
      r.src = IpAddr::v6(p + 8);
      r.dst = IpAddr::v6(p + 24);
      return r;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace tormel::wireguard
