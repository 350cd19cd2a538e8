/*
 * Turns JSON text into Value trees and back. parse and parseFirst run a recursive-descent Parser
 * that stops at its first error; the read overloads then convert a Value to a C++ type and report
 * a mismatch as an error. In the other direction, write walks a Value through a Writer, whose
 * stack of open containers decides commas and indentation. Numbers stay literal text from parser
 * to output, so passing a document through loses no digits.
 */
#include "base/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

namespace tormel::json {

namespace {

// Each nested container costs several stack frames in the parser, so this bounds its recursion.
constexpr int kMaxDepth = 512;
constexpr char kHex[] = "0123456789abcdef";

// Bytes written as they are inside a string literal (ASCII only; the rest is checked as UTF-8).
constexpr std::array<bool, 256> makeSafe(bool html) {
  std::array<bool, 256> t{};
  // Bytes from 0x80 up stay false, which sends them to the UTF-8 check in appendQuoted.
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = false;
  if (html) t['<'] = t['>'] = t['&'] = false;
  return t;
}
constexpr auto kSafe = makeSafe(false);
constexpr auto kSafeHtml = makeSafe(true);

// Length of the valid UTF-8 sequence at p (p[0] >= 0x80, n bytes available), or 0 when the byte there
// starts none (bad lead, bad or missing continuation, overlong form, surrogate, above U+10FFFF).
size_t utf8Length(const unsigned char* p, size_t n) {
  unsigned char c = p[0];
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  // 0x80 to 0xBF are continuation bytes, and 0xC0 and 0xC1 could only begin overlong forms of
  // ASCII.
  if (c < 0xC2) return 0;
  if (c < 0xE0) {
    len = 2;
  } else if (c < 0xF0) {
    len = 3;
    // The second byte has a narrower range after some leads: below 0xA0 after 0xE0 is overlong,
    // above 0x9F after 0xED is a surrogate.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c < 0xF5) {
    len = 4;
    // Likewise below 0x90 after 0xF0 is overlong, and above 0x8F after 0xF4 passes U+10FFFF.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // The length test comes first, so p[1] and the bytes after it are read only when they exist.
  if (n < len || p[1] < lo || p[1] > hi) return 0;
  for (size_t k = 2; k < len; ++k)
    if (p[k] < 0x80 || p[k] > 0xBF) return 0;
  return len;
}

// Does not check cp: escape has replaced lone surrogates by the time it calls. Example: 0xE9 gives
// 0xC0|3 and 0x80|0x29, the bytes C3 A9.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// ---------------------------------------------------------------- parser

class Parser {
 public:
  explicit Parser(std::string_view text) : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  // depth counts the containers already open around this value. out is assigned only once the
  // value has been read in full; on false, error() tells why.
  bool value(Value& out, int depth) {
    skipSpace();
    if (p_ == end_) return endOfInput();
    switch (*p_) {
      case '{':
        return object(out, depth + 1);
      case '[':
        return array(out, depth + 1);
      case '"': {
        std::string s;
        if (!string(s)) return false;
        out = Value::string(std::move(s));
        return true;
      }
      case 't':
        return literal("true", Value::boolean(true), out);
      case 'f':
        return literal("false", Value::boolean(false), out);
      case 'n':
        return literal("null", Value(), out);
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return number(out);
        return invalid();
    }
  }

  void skipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool atEnd() const { return p_ == end_; }
  // Reads the byte at p_, so callers must rule out the end of input first. It returns false so
  // that they can return its result directly.
  bool invalid() {
    unsigned char c = static_cast<unsigned char>(*p_);
    std::string text = "json: invalid character '";
    if (c >= 0x20 && c < 0x7F) {
      // A quote or backslash gets a backslash of its own, to stay readable between the quotes of
      // the message.
      if (c == '\'' || c == '\\') text += '\\';
      text += static_cast<char>(c);
    } else {
      text += "\\x";
      text += kHex[c >> 4];
      text += kHex[c & 15];
    }
    text += "' at offset ";
    text += std::to_string(p_ - begin_);
    error_ = decodeError(std::move(text));
    return false;
  }
  Error error() const { return error_; }

 private:
  bool endOfInput() {
    error_ = decodeError("json: unexpected end of input");
    return false;
  }

  // Called before the bracket is consumed, so the offset is that of the container that went too
  // deep.
  bool tooDeep() {
    error_ = decodeError("json: nesting deeper than " + std::to_string(kMaxDepth) + " at offset " +
                         std::to_string(p_ - begin_));
    return false;
  }

  bool literal(std::string_view word, Value v, Value& out) {
    for (char w : word) {
      if (p_ == end_) return endOfInput();
      // p_ stops on the first wrong letter: "trux" reports 'x' at offset 3. Letters after a
      // complete word are left for the caller to refuse.
      if (*p_ != w) return invalid();
      ++p_;
    }
    out = std::move(v);
    return true;
  }

  bool digits() {
    if (p_ == end_) return endOfInput();
    if (*p_ < '0' || *p_ > '9') return invalid();
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return true;
  }

  bool number(Value& out) {
    const char* start = p_;
    if (*p_ == '-') ++p_;
    if (p_ == end_) return endOfInput();
    // A leading zero ends the integer part. In "01" the number is 0, and whoever reads on finds
    // '1' where a separator or the end belongs.
    if (*p_ == '0') {
      ++p_;
    } else if (!digits()) {
      return false;
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (!digits()) return false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return false;
    }
    // Keeps the text as written, so 1.50 stays 1.50; the target type's range is checked in read.
    out = Value::number(std::string(start, p_));
    return true;
  }

  // Reads exactly four digits, shifting in four bits each: "00e9" gives 0xE9. On a bad digit p_
  // stays on it for the error offset.
  bool hex4(uint32_t& cp) {
    cp = 0;
    for (int i = 0; i < 4; ++i, ++p_) {
      if (p_ == end_) return endOfInput();
      char c = *p_;
      uint32_t d;
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      else
        return invalid();
      cp = cp << 4 | d;
    }
    return true;
  }

  // A low surrogate escape right at p_: consumes it and gives its value.
  bool lowSurrogate(uint32_t& lo) {
    // An escape is six bytes long, a backslash, 'u' and four digits, so fewer cannot hold one.
    if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return false;
    const char* save = p_;
    p_ += 2;
    Error keep = error_;
    if (hex4(lo) && lo >= 0xDC00 && lo <= 0xDFFF) return true;
    p_ = save;
    error_ = keep;
    return false;
  }

  bool escape(std::string& out) {
    ++p_;  // the backslash
    if (p_ == end_) return endOfInput();
    char c = *p_++;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out += c;
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u': {
        uint32_t cp;
        if (!hex4(cp)) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          uint32_t lo;
          cp = lowSurrogate(lo) ? 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00) : 0xFFFD;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          cp = 0xFFFD;
        }
        appendUtf8(out, cp);
        return true;
      }
      default:
        // Steps back onto the unknown letter, so that the error names it and not the byte after
        // it.
        --p_;
        return invalid();
    }
  }

  bool string(std::string& out) {
    ++p_;  // the opening quote
    // Start of the bytes accepted but not yet copied; they are appended in one piece at an escape,
    // a bad byte or the closing quote.
    const char* run = p_;
    while (p_ < end_) {
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out.append(run, p_);
        ++p_;
        return true;
      }
      // Control characters must be escaped in JSON, so a raw line break inside a string is an
      // error.
      if (c < 0x20) return invalid();
      if (c == '\\') {
        out.append(run, p_);
        if (!escape(out)) return false;
        run = p_;
      } else if (c < 0x80) {
        ++p_;
      } else if (size_t len = utf8Length(reinterpret_cast<const unsigned char*>(p_), end_ - p_)) {
        p_ += len;
      } else {
        out.append(run, p_);
        out += kReplacement;
        // Skips a single byte, so each bad one gets its own replacement: E2 82 before the closing
        // quote gives two U+FFFD.
        run = ++p_;
      }
    }
    return endOfInput();
  }

  // Containers collect their elements on shared stacks, then take them in one allocation of the
  // right size.
  bool object(Value& out, int depth) {
    // The outermost container has depth 1, so 512 nested ones pass and the 513th is refused.
    if (depth > kMaxDepth) return tooDeep();
    ++p_;
    skipSpace();
    // The empty object is handled before the loop; inside it a key must follow each comma, so
    // {"a":1,} fails at the brace.
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      out = Value::object({});
      return true;
    }
    // Entries below base belong to enclosing objects still being read. It is an index because
    // nested objects can reallocate the vector, which would invalidate an iterator.
    const size_t base = members_.size();
    for (;;) {
      skipSpace();
      if (p_ == end_) return endOfInput();
      if (*p_ != '"') return invalid();
      std::string key;
      if (!string(key)) return false;
      skipSpace();
      if (p_ == end_) return endOfInput();
      if (*p_ != ':') return invalid();
      ++p_;
      Value v;
      if (!value(v, depth)) return false;
      // Pushed only after the value is complete, when nested objects have removed their own
      // entries. Repeated keys are kept in order; find chooses between them.
      members_.emplace_back(std::move(key), std::move(v));
      skipSpace();
      if (p_ == end_) return endOfInput();
      if (*p_ == '}') break;
      if (*p_ != ',') return invalid();
      ++p_;
    }
    ++p_;
    auto first = members_.begin() + static_cast<ptrdiff_t>(base);
    out = Value::object(
        std::vector<Value::Member>(std::make_move_iterator(first), std::make_move_iterator(members_.end())));
    // Cuts the stack back to the size it had on entry, as the enclosing object relies on. The
    // capacity remains for later objects.
    members_.erase(first, members_.end());
    return true;
  }

  bool array(Value& out, int depth) {
    if (depth > kMaxDepth) return tooDeep();
    ++p_;
    skipSpace();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      out = Value::array({});
      return true;
    }
    // Works as in object. For [1,[2,3]] the 1 sits at index 0, the inner array has base 1, takes 2
    // and 3 and cuts the stack back to one item.
    const size_t base = items_.size();
    for (;;) {
      Value v;
      // After a comma a value is required, so [1,] fails here on the closing bracket.
      if (!value(v, depth)) return false;
      items_.push_back(std::move(v));
      skipSpace();
      if (p_ == end_) return endOfInput();
      if (*p_ == ']') break;
      if (*p_ != ',') return invalid();
      ++p_;
    }
    ++p_;
    auto first = items_.begin() + static_cast<ptrdiff_t>(base);
    out = Value::array(std::vector<Value>(std::make_move_iterator(first), std::make_move_iterator(items_.end())));
    items_.erase(first, items_.end());
    return true;
  }

  // Kept only to compute offsets for error messages; p_ moves between it and end_.
  const char* begin_;
  const char* p_;
  const char* end_;
  // Meaningful only after a method has returned false.
  Error error_;
  std::vector<Value> items_;
  std::vector<Value::Member> members_;
};

// ---------------------------------------------------------------- reading helpers

Error cannotRead(const Value& v, std::string_view target) {
  std::string text = "json: cannot read ";
  text += typeName(v.type());
  // Quoting the literal shows why a number was refused, as in "cannot read number 1.5 into int".
  if (v.isNumber()) {
    text += ' ';
    text += v.literal();
  }
  text += " into ";
  text += target;
  return decodeError(std::move(text));
}

Error outOfRange(const Value& v, std::string_view target) {
  return decodeError("json: number " + v.literal() + " out of range for " + std::string(target));
}

// Judges by spelling and not by value: 1e3 and 2.0 are whole numbers but do not count as integers
// here.
bool isIntegerLiteral(const std::string& s) { return s.find_first_of(".eE") == std::string::npos; }

// Whether a number literal that from_chars found out of range lies below the smallest double (it then
// reads as zero, as in Go) rather than above the largest: the decimal exponent of its first
// significant digit decides.
bool underflows(std::string_view s) {
  if (s.starts_with('-')) s.remove_prefix(1);
  const size_t e = std::min(s.find_first_of("eE"), s.size());
  const long intDigits = static_cast<long>(std::min(s.find('.'), e));
  long lead = 0;  // decimal exponent of the first non-zero digit, before the exponent part
  for (size_t i = 0, digit = 0; i < e; ++i) {
    if (s[i] == '.') continue;
    if (s[i] != '0') {
      // In 0.0012 there is one integer digit and the 1 has index 3, so lead is 1 - 1 - 3 = -3. In
      // 12 it is 2 - 1 - 0 = 1.
      lead = intDigits - 1 - static_cast<long>(digit);
      break;
    }
    ++digit;
  }
  long exp = 0;
  if (e < s.size()) {
    size_t i = e + 1;
    const bool neg = s[i] == '-';
    if (s[i] == '+' || s[i] == '-') ++i;
    for (; i < s.size(); ++i)
      if (exp < 100000) exp = exp * 10 + (s[i] - '0');
    if (neg) exp = -exp;
  }
  // The sign is enough, since a number out of double's range is far from 1 on one side or the
  // other: 12e400 gives 401, 0.0012e-400 gives -403.
  return lead + exp < 0;
}

}  // namespace

// ---------------------------------------------------------------- values

Value Value::boolean(bool b) {
  Value v;
  v.type_ = Type::Bool;
  v.bool_ = b;
  return v;
}

// The literal is not checked here, and write puts it out as it stands, so it must already be a
// valid JSON number.
Value Value::number(std::string literal) {
  Value v;
  v.type_ = Type::Number;
  v.text_ = std::move(literal);
  return v;
}

Value Value::string(std::string s) {
  Value v;
  v.type_ = Type::String;
  v.text_ = std::move(s);
  return v;
}

Value Value::array(std::vector<Value> items) {
  Value v;
  v.type_ = Type::Array;
  v.items_ = std::move(items);
  return v;
}

Value Value::object(std::vector<Member> members) {
  Value v;
  v.type_ = Type::Object;
  v.members_ = std::move(members);
  return v;
}

// Runs from the back, so the last of several equal keys wins. An exact match beats one differing
// in ASCII case, wherever they stand: with {"a":1,"A":2}, "a" finds 1 although "A" is met first.
// Gives nullptr when nothing matches; otherwise the pointer refers into this value.
const Value* Value::find(std::string_view key) const {
  const Value* folded = nullptr;
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    const std::string& k = it->first;
    if (k == key) return &it->second;
    if (!folded && k.size() == key.size()) {
      bool same = true;
      for (size_t i = 0; i < k.size() && same; ++i) {
        char a = k[i], b = key[i];
        if (a >= 'A' && a <= 'Z') a += 'a' - 'A';
        if (b >= 'A' && b <= 'Z') b += 'a' - 'A';
        same = a == b;
      }
      if (same) folded = &it->second;
    }
  }
  return folded;
}

std::string Value::dump() const {
  Writer w;
  write(w, *this);
  return w.take();
}

std::string_view typeName(Value::Type t) {
  switch (t) {
    case Value::Type::Null:
      return "null";
    case Value::Type::Bool:
      return "bool";
    case Value::Type::Number:
      return "number";
    case Value::Type::String:
      return "string";
    case Value::Type::Array:
      return "array";
    case Value::Type::Object:
      return "object";
  }
  return "unknown";
}

Result<Value> parse(std::string_view text) {
  Parser p(text);
  Value v;
  if (!p.value(v, 0)) return fail(p.error());
  p.skipSpace();
  // Only white space may follow the value: "1 2" fails at offset 2.
  if (!p.atEnd()) {
    p.invalid();
    return fail(p.error());
  }
  return v;
}

// Leaves whatever follows the first value unread, so "{} x" succeeds. Blank text also succeeds,
// with a null value; empty tells that from a written null.
Result<Value> parseFirst(std::string_view text, bool* empty) {
  Parser p(text);
  p.skipSpace();
  if (empty) *empty = p.atEnd();
  if (p.atEnd()) return Value();
  Value v;
  if (!p.value(v, 0)) return fail(p.error());
  return v;
}

// ---------------------------------------------------------------- writer

void appendQuoted(std::string& out, std::string_view s, bool escapeHtml) {
  const auto& safe = escapeHtml ? kSafeHtml : kSafe;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  // Room for the text and two quotes; escapes can still make it grow.
  out.reserve(out.size() + n + 2);
  out += '"';
  size_t run = 0, i = 0;
  // Copies the bytes from run up to i, those that need no change. Each branch that writes an
  // escape calls it first and then sets run past the escaped input.
  auto flush = [&] { out.append(s.data() + run, i - run); };
  while (i < n) {
    unsigned char c = p[i];
    if (safe[c]) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      flush();
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
      }
      run = ++i;
      continue;
    }
    size_t len = utf8Length(p + i, n - i);
    if (len == 0) {
      flush();
      // Written as an ASCII escape, one for each bad byte, so the output is valid UTF-8 whatever s
      // holds.
      out += "\\ufffd";
      run = ++i;
    } else if (len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
      // U+2028 and U+2029 end lines in JavaScript.
      flush();
      out += p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
      run = i += 3;
    } else {
      i += len;
    }
  }
  flush();
  out += '"';
}

// v must be finite: the text of an infinity or NaN has no exponent to find. Writer::number turns
// those away first.
std::string formatNumber(double v) {
  // Shortest round-trip digits first, then laid out the way Go's encoding/json lays them out.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);  // [-]d[.ddd]e[+-]dd
  bool neg = sci.starts_with('-');
  if (neg) sci.remove_prefix(1);
  size_t e = sci.find('e');
  char digits[32];
  size_t nd = 0;
  for (size_t i = 0; i < e; ++i)
    if (sci[i] != '.') digits[nd++] = sci[i];
  int exp = 0;
  // from_chars accepts a minus but no plus, so a plus is skipped and a minus is left in.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);

  std::string out;
  out.reserve(32);
  if (neg) out += '-';
  double a = std::fabs(v);
  // Zero is excluded because it is below 1e-6 yet must come out as 0. 1e21 is written 1e+21, while
  // 1e20 is written with all its zeros.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    out += digits[0];
    if (nd > 1) {
      out += '.';
      out.append(digits + 1, nd - 1);
    }
    out += exp < 0 ? "e-" : "e+";
    out += std::to_string(exp < 0 ? -exp : exp);
  } else if (exp >= 0) {
    size_t intLen = static_cast<size_t>(exp) + 1;
    // 1500 has digits 15 and intLen 4, so two zeros are added; 1234.5 has five digits, so the
    // point goes after the fourth.
    if (nd <= intLen) {
      out.append(digits, nd);
      out.append(intLen - nd, '0');
    } else {
      out.append(digits, intLen);
      out += '.';
      out.append(digits + intLen, nd - intLen);
    }
  } else {
    out += "0.";
    // 0.00123 has exp -3, so two zeros stand between the point and 123.
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits, nd);
  }
  return out;
}

void Writer::newline() {
  if (opt_.indent <= 0) return;
  out_ += '\n';
  // Indents by the containers open now, which is why the end methods pop their level before
  // calling this.
  out_.append(stack_.size() * static_cast<size_t>(opt_.indent), ' ');
}

// Must run once before each key, array element or top-level value. The value after a key takes no
// comma or line break, since key has already written the separator for the pair.
void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& l = stack_.back();
  if (!l.empty) out_ += ',';
  l.empty = false;
  newline();
}

void Writer::key(std::string_view k) {
  beforeValue();
  appendQuoted(out_, k, opt_.escapeHtml);
  out_ += ':';
  if (opt_.indent > 0) out_ += ' ';
  // Makes the next beforeValue write nothing, so a key must be followed by its value.
  afterKey_ = true;
}

void Writer::beginObject() {
  beforeValue();
  out_ += '{';
  // Pushed after beforeValue, so that the comma and indentation are those of the enclosing
  // container.
  stack_.push_back(Level{.array = false});
}

void Writer::beginArray() {
  beforeValue();
  out_ += '[';
  stack_.push_back(Level{.array = true});
}

void Writer::endObject() {
  // An end without a matching begin writes nothing and leaves the stack alone; only failed_
  // records it.
  if (stack_.empty() || stack_.back().array) {
    failed_ = true;
    return;
  }
  bool empty = stack_.back().empty;
  stack_.pop_back();
  // An empty container closes on the same line, as {} or [], even when indenting.
  if (!empty) newline();
  out_ += '}';
}

void Writer::endArray() {
  if (stack_.empty() || !stack_.back().array) {
    failed_ = true;
    return;
  }
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty) newline();
  out_ += ']';
}

void Writer::null() {
  beforeValue();
  out_ += "null";
}

void Writer::boolean(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
}

void Writer::integer(int64_t v) {
  beforeValue();
  // The longest 64-bit values take 20 characters, sign included, so to_chars cannot run out of
  // room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::uinteger(uint64_t v) {
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::number(double v) {
  if (!std::isfinite(v)) {
    failed_ = true;
    // JSON has no form for infinity or NaN; null fills the place so that the text around it stays
    // well formed, while failed_ marks the result.
    null();
    return;
  }
  beforeValue();
  out_ += formatNumber(v);
}

void Writer::string(std::string_view s) {
  beforeValue();
  appendQuoted(out_, s, opt_.escapeHtml);
}

void Writer::raw(std::string_view jsonText) {
  // Indented output lays out a nested text like the rest; compact output takes it as it is.
  if (opt_.indent > 0) {
    size_t i = jsonText.find_first_not_of(" \t\r\n");
    if (i != std::string_view::npos && (jsonText[i] == '{' || jsonText[i] == '[')) {
      if (auto v = parse(jsonText)) {
        // write calls beforeValue itself, so it is not called here. It comes back to raw only with
        // number literals, which skip this branch.
        write(*this, *v);
      } else {
        failed_ = true;
        null();
      }
      return;
    }
  }
  // The text goes out unchecked here, so the caller answers for its being one valid JSON value.
  beforeValue();
  out_ += jsonText;
}

void write(Writer& w, const Value& v) {
  switch (v.type()) {
    case Value::Type::Null:
      w.null();
      break;
    case Value::Type::Bool:
      w.boolean(v.asBool());
      break;
    case Value::Type::Number:
      // Goes out as its literal, not through a double, so an integer too long for 64 bits keeps
      // its digits.
      w.raw(v.literal());
      break;
    case Value::Type::String:
      w.string(v.asString());
      break;
    case Value::Type::Array:
      w.beginArray();
      for (const Value& item : v.items()) write(w, item);
      w.endArray();
      break;
    case Value::Type::Object:
      w.beginObject();
      for (const auto& [k, item] : v.members()) {
        w.key(k);
        write(w, item);
      }
      w.endObject();
      break;
  }
}

// ---------------------------------------------------------------- reading

Status read(const Value& v, std::string& out) {
  // null succeeds and leaves out untouched, so a default set by the caller survives; the bool and
  // number reads do the same.
  if (v.isNull()) return {};
  if (!v.isString()) return fail(cannotRead(v, "string"));
  out = v.asString();
  return {};
}

Status read(const Value& v, bool& out) {
  if (v.isNull()) return {};
  if (!v.isBool()) return fail(cannotRead(v, "bool"));
  out = v.asBool();
  return {};
}

Status read(const Value& v, double& out) {
  if (v.isNull()) return {};
  if (!v.isNumber()) return fail(cannotRead(v, "double"));
  const std::string& s = v.literal();
  double d = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), d);
  if (r.ec == std::errc::result_out_of_range) {
    // Too small is no error: 1e-400 reads as 0 and -1e-400 as -0, while 1e400 fails.
    if (!underflows(s)) return fail(outOfRange(v, "double"));
    d = s.starts_with('-') ? -0.0 : 0.0;
  } else if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
    return fail(cannotRead(v, "double"));
  }
  out = d;
  return {};
}

namespace detail {

Status readSigned(const Value& v, int64_t& out, int64_t min, int64_t max, std::string_view name) {
  if (v.isNull()) return {};
  if (!v.isNumber() || !isIntegerLiteral(v.literal())) return fail(cannotRead(v, name));
  const std::string& s = v.literal();
  int64_t x = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), x);
  // from_chars catches what exceeds 64 bits; min and max catch what exceeds a narrower target,
  // such as 3000000000 for a 32-bit int.
  if (r.ec == std::errc::result_out_of_range || (r.ec == std::errc() && (x < min || x > max)))
    return fail(outOfRange(v, name));
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return fail(cannotRead(v, name));
  out = x;
  return {};
}

Status readUnsigned(const Value& v, uint64_t& out, uint64_t max, std::string_view name) {
  if (v.isNull()) return {};
  if (!v.isNumber() || !isIntegerLiteral(v.literal())) return fail(cannotRead(v, name));
  const std::string& s = v.literal();
  // from_chars takes no minus for an unsigned type, so the sign is handled here: -5 is out of
  // range, -0 is reported as unreadable.
  if (s.starts_with('-')) return fail(s == "-0" ? cannotRead(v, name) : outOfRange(v, name));
  uint64_t x = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), x);
  if (r.ec == std::errc::result_out_of_range || (r.ec == std::errc() && x > max)) return fail(outOfRange(v, name));
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return fail(cannotRead(v, name));
  out = x;
  return {};
}

}  // namespace detail

Status read(const Value& v, int64_t& out) {
  return detail::readSigned(v, out, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                            "int64");
}

Status read(const Value& v, uint64_t& out) {
  return detail::readUnsigned(v, out, std::numeric_limits<uint64_t>::max(), "uint64");
}

Status read(const Value& v, int& out) {
  // Starts from out because null leaves x as it is, and the copy back must then change nothing.
  int64_t x = out;
  auto s = detail::readSigned(v, x, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), "int");
  if (s) out = static_cast<int>(x);
  return s;
}

Status read(const Value& v, Value& out) {
  // Unlike the reads above, null is copied here and replaces what out held.
  out = v;
  return {};
}

}  // namespace tormel::json
