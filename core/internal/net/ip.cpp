#include "net/ip.h"

#include <arpa/inet.h>

#include <cstdio>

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
    if (j - i > bestLen) best = i, bestLen = j - i;
    i = j;
  }
  if (bestLen < 2) best = -1;
  std::string out;
  for (int i = 0; i < words; i++) {
    if (i == best) {
      out += "::";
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
  Error bad(strf("adresse CIDR invalide : %q", text));
  auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return fail(bad);
  auto addr = IPAddr::parse(text.substr(0, slash));
  if (!addr) return fail(bad);
  auto digits = text.substr(slash + 1);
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
  if (hp[0] == '[') {
    auto end = hp.find(']');
    if (end == std::string_view::npos) return bad("']' manquant");
    if (end + 1 == hp.size()) return bad("port manquant");
    if (end + 1 != colon) return bad(hp[end + 1] == ':' ? "trop de ':'" : "port manquant");
    host = hp.substr(1, end - 1);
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
