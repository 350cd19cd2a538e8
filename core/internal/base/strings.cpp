/*
 * Text helpers for quoting, splitting, port numbers, ASCII case, UTF-8 and formatting. One strict
 * decoder serves goQuote, validUtf8 and toValidUtf8, so they agree on which bytes are invalid. The
 * formatter works on arguments already turned into text, and goes through goQuote for "%q". Case
 * folding touches only A to Z and leaves other bytes as they are.
 */
#include "base/strings.h"

#include <charconv>
#include <cstdio>

namespace tormel {

namespace {

// Decodes one UTF-8 sequence at s[i]; returns the rune or -1 for an invalid byte, and its length.
int32_t decodeRune(std::string_view s, size_t i, size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  // Stays 1 on every failure, so a caller can step over the one bad byte and try again at the
  // next.
  len = 1;
  if (b < 0x80) return b;
  int n;
  int32_t r;
  if ((b & 0xE0) == 0xC0) {
    n = 2;
    r = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3;
    r = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4;
    r = b & 0x07;
  } else {
    return -1;
  }
  // A sequence cut off by the end of the text is invalid, and s[i + k] below stays in range.
  if (i + n > s.size()) return -1;
  for (int k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return -1;
    r = (r << 6) | (c & 0x3F);
  }
  // The smallest rune that needs each length. C0 80 decodes to 0, below 0x80, so this overlong
  // form is refused, as are surrogates and runes past 0x10FFFF.
  static const int32_t minFor[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < minFor[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return -1;
  len = n;
  return r;
}

// Close to Go's unicode.IsPrint for the runes a quoted text meets in practice.
bool isPrint(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r < 0xA0) return false;                                  // C1 controls
  if (r == 0xAD) return false;                                 // soft hyphen
  if (r >= 0x2028 && r <= 0x202E) return false;                // separators, bidi controls
  if (r >= 0x200B && r <= 0x200F) return false;                // zero-width and marks
  if (r >= 0x2060 && r <= 0x206F) return false;
  // The mask finds the last two runes of every plane: 0x1FFFF & 0xFFFE is 0xFFFE.
  if (r == 0xFEFF || (r & 0xFFFE) == 0xFFFE) return false;     // BOM, non-characters
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;                // private use
  if (r >= 0xF0000) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  return true;
}

const char* kHex = "0123456789abcdef";

}  // namespace

std::string goQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    size_t len;
    int32_t r = decodeRune(s, i, len);
    // A byte that is not valid UTF-8 is shown by its value, so 0xFF becomes \xff and no input is
    // lost.
    if (r < 0) {
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
      i += 1;
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (isPrint(r)) {
          out.append(s.substr(i, len));
        } else if (r < 0x20 || r == 0x7F) {
          out += "\\x";
          out += kHex[r >> 4];
          out += kHex[r & 15];
        } else if (r < 0x10000) {
          out += "\\u";
          for (int sh = 12; sh >= 0; sh -= 4) out += kHex[(r >> sh) & 15];
        } else {
          out += "\\U";
          for (int sh = 28; sh >= 0; sh -= 4) out += kHex[(r >> sh) & 15];
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string_view trimSpace(std::string_view s) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    // There is always one piece more than separators: "a::b" gives "a", "" and "b", and an empty
    // text gives one empty piece.
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::optional<uint16_t> parsePort(std::string_view text, PortUse use) {
  if (text.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    // Checked after each digit, so v is at most 65535 before the next step and 655359 after it,
    // and a long text cannot overflow. Leading zeros pass: "0080" is 80.
    if (v > 65535) return std::nullopt;
  }
  // Port 0 cannot be connected to, so only the other uses accept it.
  if (v == 0 && use == PortUse::Dial) return std::nullopt;
  return static_cast<uint16_t>(v);
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
  // Folding never changes a length, so texts of different sizes cannot match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool validUtf8(std::string_view s) {
  for (size_t i = 0, len = 0; i < s.size(); i += len)
    if (decodeRune(s, i, len) < 0) return false;
  return true;
}

// Each invalid byte gets its own U+FFFD: E2 82 at the end of a text becomes two of them.
std::string toValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0, len = 0; i < s.size(); i += len) {
    if (decodeRune(s, i, len) < 0)
      out += "\xEF\xBF\xBD";
    else
      out.append(s, i, len);
  }
  return out;
}

namespace detail {

FmtArg::FmtArg(double v) {
  char buf[64];
  // Without a precision, to_chars writes the shortest text that reads back as the same value, 0.1
  // as "0.1", and uses no locale.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  text.assign(buf, r.ptr);
}

std::string format(std::string_view fmt, const FmtArg* args, size_t n) {
  std::string out;
  out.reserve(fmt.size() + 32);
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    // A "%" that ends the format has no verb and is copied as it is.
    if (c != '%' || i + 1 >= fmt.size()) {
      out += c;
      continue;
    }
    // The verb is the one character after "%". Apart from "%" and "q", its choice makes no
    // difference: the argument's text is inserted unchanged.
    char verb = fmt[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    // Too few arguments show up in the output instead of failing: "%d" with none gives
    // "%!d(MISSING)".
    if (next >= n) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const std::string& t = args[next++].text;
    if (verb == 'q')
      out += goQuote(t);
    else
      out += t;
  }
  // Arguments left over are listed at the end: "a" with 1 and 2 gives "a%!(EXTRA 1, 2)".
  if (next < n) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < n; ++k) {
      if (k > next) out += ", ";
      out += args[k].text;
    }
    out += ')';
  }
  return out;
}

}  // namespace detail
}  // namespace tormel
