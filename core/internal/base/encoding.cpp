/*
 * Converts bytes to and from base64 and hex text. The encoders cannot refuse input; the decoders
 * check each character through a lookup that answers -1 for anything outside the alphabet, and
 * return an error instead of partial output. The base64 decoder accepts exactly one spelling for
 * each byte string, so equal bytes mean equal text.
 */
#include "base/encoding.h"

namespace tormel {

namespace {
const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int b64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string base64Encode(std::span<const uint8_t> d) {
  std::string out;
  // Three bytes become four characters, rounded up: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((d.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= d.size(); i += 3) {
    uint32_t v = (d[i] << 16) | (d[i + 1] << 8) | d[i + 2];
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  // One or two bytes remain, padded with zero bits: "f" becomes "Zg==" and "fo" becomes "Zm8=".
  if (size_t rest = d.size() - i) {
    uint32_t v = d[i] << 16;
    if (rest == 2) v |= d[i + 1] << 8;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += rest == 2 ? kB64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<Bytes> base64Decode(std::string_view t) {
  auto bad = [&](size_t at) { return fail("illegal base64 data at input byte " + std::to_string(at)); };
  // Reports where the incomplete group starts: 6 characters give position 4.
  if (t.size() % 4 != 0) return bad(t.size() - t.size() % 4);
  Bytes out;
  out.reserve(t.size() / 4 * 3);
  for (size_t i = 0; i < t.size(); i += 4) {
    bool last = i + 4 == t.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = t[i + k];
      // Padding counts only in the last two places of the final group; elsewhere "=" falls through
      // to the lookup and is refused.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad) return bad(i + k);  // data after padding
      v[k] = b64Value(c);
      if (v[k] < 0) return bad(i + k);
    }
    if (pad == 1 && t[i + 2] == '=') return bad(i + 2);
    uint32_t x = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    // For "Zg==" x is 0x660000, so only the top byte, "f", is kept. "Zh==" gives 0x661000, whose
    // low bits are not zero, and is refused below.
    out.push_back(static_cast<uint8_t>(x >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(x >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(x));
    // Canonical form only: the bits below the last kept byte must be zero.
    if ((pad == 1 && (x & 0xFF)) || (pad == 2 && (x & 0xFFFF))) return bad(i + 3 - pad);
  }
  return out;
}

std::string hexEncode(std::span<const uint8_t> d) {
  static const char* h = "0123456789abcdef";
  std::string out(d.size() * 2, '0');
  for (size_t i = 0; i < d.size(); ++i) {
    out[2 * i] = h[d[i] >> 4];
    out[2 * i + 1] = h[d[i] & 15];
  }
  return out;
}

Result<Bytes> hexDecode(std::string_view t) {
  if (t.size() % 2) return fail(std::string("encoding/hex: odd length hex string"));
  Bytes out(t.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = hexValue(t[2 * i]), lo = hexValue(t[2 * i + 1]);
    if (hi < 0 || lo < 0) return fail(std::string("encoding/hex: invalid byte in hex string"));
    // The first digit is the high half: "ab" gives 10 << 4 | 11 = 171.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace tormel
