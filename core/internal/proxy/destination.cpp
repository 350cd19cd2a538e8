#include "proxy/destination.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "base/strings.h"
#include "net/ip.h"

namespace tormel::proxy {

namespace {

// An IPv4 address in any form that a C resolver reads as one: besides dotted decimal, fewer parts
// ("127.1", "2130706433") and octal or hexadecimal parts ("0177.0.0.1", "0x7f.0.0.1"). A name of
// that shape would otherwise pass as a name and still reach the address it spells.
std::optional<uint32_t> parseIPv4(std::string_view s) {
  std::array<uint64_t, 4> parts{};
  size_t n = 0;
  while (true) {
    if (n == 4 || s.empty()) return std::nullopt;
    int base = 10;
    if (s.size() > 1 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
      base = 16;
      s.remove_prefix(2);
    } else if (s.size() > 1 && s[0] == '0' && s[1] != '.') {
      base = 8;
      s.remove_prefix(1);
    }
    uint64_t v = 0;
    size_t digits = 0;
    for (; !s.empty() && s[0] != '.'; s.remove_prefix(1), ++digits) {
      char c = s[0];
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : 99;
      if (d >= base) return std::nullopt;
      v = v * base + d;
      if (v > 0xffffffff) return std::nullopt;
    }
    if (digits == 0) return std::nullopt;
    parts[n++] = v;
    if (s.empty()) break;
    s.remove_prefix(1);  // the dot
  }
  uint32_t addr = 0;
  for (size_t i = 0; i + 1 < n; ++i) {
    if (parts[i] > 255) return std::nullopt;
    addr |= static_cast<uint32_t>(parts[i]) << (24 - 8 * i);
  }
  uint64_t lastMax = n == 1 ? 0xffffffff : (uint64_t{1} << (8 * (5 - n))) - 1;
  if (parts[n - 1] > lastMax) return std::nullopt;
  return addr | static_cast<uint32_t>(parts[n - 1]);
}

}  // namespace

bool forbidden(std::string_view host) {
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  if (host.empty()) return true;
  // "localhost." is the same name as "localhost", written in full.
  std::string_view name = host.back() == '.' ? host.substr(0, host.size() - 1) : host;
  if (equalFoldAscii(name, "localhost")) return true;
  if (name.size() > 10 && equalFoldAscii(name.substr(name.size() - 10), ".localhost")) return true;

  if (host.find(':') != std::string_view::npos) {
    std::string addr(host.substr(0, host.find('%')));  // without its zone
    uint8_t b[16];
    return ::inet_pton(AF_INET6, addr.c_str(), b) == 1 && net::isLocal(net::IPAddr::from16(b));
  }
  auto v4 = parseIPv4(host);
  if (!v4) return false;
  const uint8_t b[4] = {uint8_t(*v4 >> 24), uint8_t(*v4 >> 16), uint8_t(*v4 >> 8), uint8_t(*v4)};
  return net::isLocal(net::IPAddr::from4(b));
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  out.reserve(host.size() + port.size() + 3);
  if (host.find(':') != std::string_view::npos) {
    out += '[';
    out += host;
    out += ']';
  } else {
    out += host;
  }
  out += ':';
  out += port;
  return out;
}

}  // namespace tormel::proxy
