/*
 * Converts IP addresses between text and bytes, sorts them into local and other ranges, and takes
 * CIDR and host:port texts apart. Parsers return either a value or an error whose message quotes
 * the input. A CIDR text goes through the IPAddr parser, whereas splitHostPort looks at
 * punctuation alone and leaves the host and port themselves unchecked. The functions share no
 * mutable state, so they need no order of calls.
 */
#include "net/ip.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/strings.h"

namespace tormel::net {

Result<IPAddr> IPAddr::parse(std::string_view text) {
  std::string s(text);
  IPAddr a;
  if (s.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, s.c_str(), a.bytes_.data()) != 1) return fail(strf("adresse IP invalide : %q", s));
    a.family_ = 4;
  } else {
    if (inet_pton(AF_INET6, s.c_str(), a.bytes_.data()) != 1) return fail(strf("adresse IP invalide : %q", s));
    a.family_ = 6;
  }
  return a;
}

// The other 12 bytes stay zero. The defaulted == compares all 16, so an address built here equals
// the same one parsed from text.
IPAddr IPAddr::from4(std::span<const uint8_t, 4> b) {
  IPAddr a;
  std::memcpy(a.bytes_.data(), b.data(), 4);
  a.family_ = 4;
  return a;
}

IPAddr IPAddr::from16(std::span<const uint8_t, 16> b) {
  IPAddr a;
  std::memcpy(a.bytes_.data(), b.data(), 16);
  a.family_ = 6;
  return a;
}

namespace {

bool in4(uint32_t a, uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); }

bool local4(uint32_t a) {
  return in4(a, 0x7f000000, 8)       // loopback
         || in4(a, 0x0a000000, 8)    // private
         || in4(a, 0xac100000, 12)   //
         || in4(a, 0xc0a80000, 16)   //
         || in4(a, 0xa9fe0000, 16)   // link-local
         || in4(a, 0xe0000000, 4)    // multicast, link-local multicast among it
         || a == 0;                  // unspecified
}

}  // namespace

bool isLocal(const IPAddr& a) {
  const auto& b = a.bytes();
  auto word = [&b](size_t at) {
    return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
  };
  if (a.is4()) return local4(word(0));
  if (!a.is6()) return false;
  static constexpr uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(mapped, mapped + 12, b.begin())) return local4(word(12));
  bool zeroHead = std::all_of(b.begin(), b.begin() + 15, [](uint8_t x) { return x == 0; });
  if (zeroHead && (b[15] == 0 || b[15] == 1)) return true;  // unspecified, loopback
  // The masks drop the bits after each prefix: 0xfd becomes 0xfc, and fe80 to febf match while
  // fec0 does not.
  return (b[0] & 0xfe) == 0xfc                                 // unique local (private)
         || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80)            // link-local
         || b[0] == 0xff;                                      // multicast, ff02::/16 among it
}

std::string IPAddr::str() const {
  char buf[64];
  if (family_ == 4) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", bytes_[0], bytes_[1], bytes_[2], bytes_[3]);
    return buf;
  }
  if (family_ != 6) return "";
  uint16_t w[8];
  for (int i = 0; i < 8; i++) w[i] = static_cast<uint16_t>(bytes_[2 * i] << 8 | bytes_[2 * i + 1]);
  // An IPv4-mapped address keeps its dotted tail.
  bool mapped = w[0] == 0 && w[1] == 0 && w[2] == 0 && w[3] == 0 && w[4] == 0 && w[5] == 0xffff;
  int words = mapped ? 6 : 8;
  // The longest run of two or more zero words (the first of equal runs) becomes "::".
  int best = -1, bestLen = 0;
  for (int i = 0; i < words;) {
    if (w[i] != 0) {
      i++;
      continue;
    }
    int j = i;
    while (j < words && w[j] == 0) j++;
    // The strict comparison keeps the first of equal runs.
    if (j - i > bestLen) best = i, bestLen = j - i;
    i = j;
  }
  if (bestLen < 2) best = -1;
  std::string out;
  for (int i = 0; i < words; i++) {
    if (i == best) {
      out += "::";
      // The loop's own i++ steps over the last zero word: a run of 3 at word 4 moves i to 6, then
      // 7.
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", w[i]);
    out += buf;
  }
  if (mapped) {
    if (out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
    out += buf;
  }
  return out;
}

Result<Prefix> parsePrefix(std::string_view text) {
  // Built up front so that each failure quotes the whole CIDR text, not just the address part.
  Error bad(strf("adresse CIDR invalide : %q", text));
  auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return fail(bad);
  auto addr = IPAddr::parse(text.substr(0, slash));
  if (!addr) return fail(bad);
  auto digits = text.substr(slash + 1);
  // Three digits at most keep bits within 999, so the sum below cannot overflow before the range
  // check.
  if (digits.empty() || digits.size() > 3) return fail(bad);
  int bits = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail(bad);
    bits = bits * 10 + (c - '0');
  }
  if ((digits.size() > 1 && digits[0] == '0') || bits > (addr->is4() ? 32 : 128)) return fail(bad);
  return Prefix{*addr, bits};
}

Result<HostPort> splitHostPort(std::string_view hp) {
  auto bad = [&](const char* why) { return fail(strf("adresse %q : %s", hp, why)); };
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return bad("port manquant");
  size_t j = 0, k = 0;
  std::string_view host;
  // The colon found above proves hp is not empty, so hp[0] exists.
  if (hp[0] == '[') {
    auto end = hp.find(']');
    if (end == std::string_view::npos) return bad("']' manquant");
    if (end + 1 == hp.size()) return bad("port manquant");
    if (end + 1 != colon) return bad(hp[end + 1] == ':' ? "trop de ':'" : "port manquant");
    host = hp.substr(1, end - 1);
    // The stray-bracket searches below start past the legitimate pair: j skips the opening
    // bracket, k the closing one.
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return bad("trop de ':'");
  }
  if (hp.substr(j).find('[') != std::string_view::npos) return bad("'[' inattendu");
  if (hp.substr(k).find(']') != std::string_view::npos) return bad("']' inattendu");
  return HostPort{std::string(host), std::string(hp.substr(colon + 1))};
}

}  // namespace tormel::net
