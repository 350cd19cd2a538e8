/*
 * Checks raw HTTP/1.x bytes, turns them into structures and writes small wire fragments back,
 * keeping no state beyond the caller's scan position and the chunk decoder's own members. headEnd
 * measures a head, and that length cuts out exactly the bytes a head parser expects; the parser
 * splits them into lines, then into start line and headers. The framing functions read those
 * parsed headers to tell how the body is delimited, and ChunkedDecoder takes a chunked body apart
 * step by step. Bad input ends as nullopt, or in the decoder as a failed state that lasts.
 */
#include "proxy/http1.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

#include "base/strings.h"

namespace tormel::proxy {

namespace {

// Control bytes other than tab, DEL among them.
bool isCtl(char c) {
  // Where char is signed, a byte such as 0xC3 is negative and would pass for a control byte
  // without the cast.
  auto b = static_cast<unsigned char>(c);
  return (b < 0x20 && b != '\t') || b == 0x7f;
}

// Splits a head into its lines (CRLF or LF), without the blank line that ends it. A CR anywhere else
// makes the head malformed.
std::optional<std::vector<std::string_view>> lines(std::string_view head) {
  std::vector<std::string_view> out;
  while (!head.empty()) {
    size_t lf = head.find('\n');
    if (lf == std::string_view::npos) return std::nullopt;
    std::string_view line = head.substr(0, lf);
    head.remove_prefix(lf + 1);
    // Only one CR is dropped: "a\r\r\n" leaves "a\r", which the search for a CR below refuses.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The blank line has to be the last thing in the head and not the first. A result therefore
    // holds at least one line, on which the callers' (*ls)[0] and the size() - 1 in parseHeaders
    // depend.
    if (line.empty()) return head.empty() && !out.empty() ? std::optional(out) : std::nullopt;
    if (line.find('\r') != std::string_view::npos) return std::nullopt;
    out.push_back(line);
  }
  return std::nullopt;
}

std::optional<Headers> parseHeaders(const std::vector<std::string_view>& ls) {
  Headers h;
  h.reserve(ls.size() - 1);
  for (size_t i = 1; i < ls.size(); ++i) {
    std::string_view l = ls[i];
    size_t colon = l.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view name = l.substr(0, colon);
    std::string_view value = trimHttpSpace(l.substr(colon + 1));
    // The name is deliberately compared untrimmed: "Name : x" fails on its space, and so does a
    // folded line, which starts with one.
    if (!isHttpToken(name) || std::any_of(value.begin(), value.end(), isCtl)) return std::nullopt;
    h.emplace_back(name, value);
  }
  return h;
}

// "HTTP/1.x"; the minor version, or -1.
int version(std::string_view v) {
  if (v.size() != 8 || v.substr(0, 7) != "HTTP/1." || v[7] < '0' || v[7] > '9') return -1;
  return v[7] - '0';
}

std::optional<uint64_t> parseLength(std::string_view v) {
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // from_chars stops at the first byte that is no digit, so "4, 4" leaves end short of the value's
  // end and is refused. The cap of 2^62 is far below the type's own limit.
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || v[0] == '+' || n > (uint64_t{1} << 62))
    return std::nullopt;
  return n;
}

// Every Content-Length header must carry the same number.
std::optional<std::optional<uint64_t>> contentLength(const Headers& h) {
  // Two levels of optional: the outer one is empty for a bad or conflicting length, the inner one
  // when the header is absent.
  std::optional<uint64_t> len;
  for (const auto& [k, v] : h) {
    if (!equalFoldAscii(k, "Content-Length")) continue;
    auto n = parseLength(v);
    if (!n || (len && *len != *n)) return std::nullopt;
    len = n;
  }
  return len;
}

// Whether the message names a transfer coding, and whether that is exactly "chunked".
struct Coding {
  bool present = false;
  bool chunkedOnly = false;
};
// Codings are counted across all Transfer-Encoding headers, so two headers of "chunked" count as 2
// and are not chunkedOnly. A header with an empty value still sets present with a count of 0,
// which makes both framing functions refuse the message.
Coding coding(const Headers& h) {
  Coding c;
  size_t codings = 0;
  bool chunked = false;
  for (const auto& [k, v] : h) {
    if (!equalFoldAscii(k, "Transfer-Encoding")) continue;
    c.present = true;
    for (const auto& part : split(v, ',')) {
      auto p = trimHttpSpace(part);
      if (p.empty()) continue;
      ++codings;
      chunked = equalFoldAscii(p, "chunked");
    }
  }
  c.chunkedOnly = codings == 1 && chunked;
  return c;
}

bool unreservedOrSub(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
}

// True for an empty string as well; parseHttpURI relies on that for an absent port.
bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// buf must be the same data as in the last call, grown only at its end, and scanned must start at
// 0 for each new head. For "GET / HTTP/1.1\r\n\r\n" the LF at index 15 is followed by CR LF, so
// the result is 15 + 3 = 18.
size_t headEnd(std::string_view buf, size_t& scanned) {
  size_t i = scanned;
  while (i < buf.size()) {
    const void* p = std::memchr(buf.data() + i, '\n', buf.size() - i);
    if (!p) break;
    i = static_cast<const char*>(p) - buf.data();
    if (i + 1 >= buf.size()) {
      // The place stays on this LF, not behind it: whether it precedes a blank line depends on
      // bytes still to come, and the next call has to find it again.
      scanned = i;
      return 0;
    }
    if (buf[i + 1] == '\n') return i + 2;
    if (buf[i + 1] == '\r') {
      if (i + 2 >= buf.size()) {
        scanned = i;
        return 0;
      }
      if (buf[i + 2] == '\n') return i + 3;
    }
    ++i;
  }
  scanned = buf.size();
  return 0;
}

std::optional<RequestHead> parseRequestHead(std::string_view head) {
  auto ls = lines(head);
  if (!ls) return std::nullopt;
  std::string_view first = (*ls)[0];
  size_t sp1 = first.find(' ');
  if (sp1 == std::string_view::npos) return std::nullopt;
  size_t sp2 = first.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return std::nullopt;
  std::string_view method = first.substr(0, sp1);
  std::string_view target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  // The version is everything behind the second space, so a further space in the line makes it
  // longer than 8 bytes and the head is refused.
  int minor = version(first.substr(sp2 + 1));
  if (!isHttpToken(method) || target.empty() || minor < 0) return std::nullopt;
  // isCtl lets a tab through for header values; in a target it is refused too.
  if (std::any_of(target.begin(), target.end(), [](char c) { return isCtl(c) || c == '\t'; })) return std::nullopt;
  auto h = parseHeaders(*ls);
  if (!h) return std::nullopt;
  return RequestHead{std::string(method), std::string(target), minor, std::move(*h)};
}

std::optional<ResponseHead> parseResponseHead(std::string_view head) {
  auto ls = lines(head);
  if (!ls) return std::nullopt;
  std::string_view first = (*ls)[0];
  // The length check comes first because it covers the reads at index 8 and of the three code
  // digits at 9 to 11.
  if (first.size() < 12 || first[8] != ' ') return std::nullopt;
  int minor = version(first.substr(0, 8));
  std::string_view code = first.substr(9, 3);
  if (minor < 0 || !allDigits(code) || code[0] == '0') return std::nullopt;
  std::string_view reason;
  if (first.size() > 12) {
    // A fourth digit lands here: in "HTTP/1.1 2000 OK" index 12 is '0', not the space before a
    // reason.
    if (first[12] != ' ') return std::nullopt;
    reason = first.substr(13);
  }
  if (std::any_of(reason.begin(), reason.end(), isCtl)) return std::nullopt;
  auto h = parseHeaders(*ls);
  if (!h) return std::nullopt;
  int status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  return ResponseHead{minor, status, std::string(reason), std::move(*h)};
}

bool hopHeader(std::string_view name) {
  static constexpr std::string_view hop[] = {"Connection", "Proxy-Connection",    "Keep-Alive",
                                             "Proxy-Authenticate", "Proxy-Authorization", "Te",
                                             "Trailer",    "Transfer-Encoding",   "Upgrade"};
  return std::any_of(std::begin(hop), std::end(hop), [&](std::string_view n) { return equalFoldAscii(name, n); });
}

// Work out the framing before calling this: Transfer-Encoding goes too, and a chunked request
// without it would read as having no body.
void removeHopHeaders(Headers& h) {
  std::erase_if(h, [](const auto& kv) { return hopHeader(kv.first); });
}

std::optional<Framing> requestFraming(const RequestHead& r) {
  auto len = contentLength(r.headers);
  if (!len) return std::nullopt;
  Coding c = coding(r.headers);
  if (c.present) {
    // A length beside a coding is refused even when it is 0, since *len tests for presence, not
    // for the value.
    if (!c.chunkedOnly || r.minor == 0 || *len) return std::nullopt;
    return Framing{Framing::Chunked};
  }
  if (*len && **len > 0) return Framing{Framing::Length, **len};
  return Framing{};
}

std::optional<Framing> responseFraming(const ResponseHead& r, std::string_view method) {
  // This has to come before the headers are read: a reply to HEAD or a 304 may carry a
  // Content-Length though no body follows.
  if (method == "HEAD" || r.status < 200 || r.status == 204 || r.status == 304) return Framing{};
  Coding c = coding(r.headers);
  // Unlike in a request, a coding wins over Content-Length here, which is then not even parsed.
  if (c.present) {
    if (!c.chunkedOnly) return std::nullopt;
    return Framing{Framing::Chunked};
  }
  auto len = contentLength(r.headers);
  if (!len) return std::nullopt;
  if (*len) return **len ? Framing{Framing::Length, **len} : Framing{};
  return Framing{Framing::UntilClose};
}

// A state machine fed one byte at a time, except in Data, which takes a whole run and returns. All
// progress lives in the members, so input may be cut anywhere, even between CR and LF. Check
// failed() after each call: a failing step still reports the bytes used before the error.
ChunkedDecoder::Step ChunkedDecoder::step(std::string_view in) {
  // meta_ is not reset between chunks, so the extensions of all chunks and the trailers draw on
  // this one allowance.
  constexpr size_t maxMeta = 64 * 1024;
  Step s;
  auto failNow = [&] {
    st_ = St::Failed;
    return s;
  };
  while (s.used < in.size()) {
    char c = in[s.used];
    switch (st_) {
      case St::Size: {
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d >= 0) {
          // Checked before the multiplication, so size_ stays below 2^63. Of a row of "f" digits,
          // 15 give 2^60 - 1 and the 16th is refused.
          if (size_ >> 59) return failNow();
          size_ = size_ * 16 + d;
          digits_ = true;
        } else if (!digits_) {
          return failNow();
        } else if (c == ';' || c == ' ' || c == '\t') {
          st_ = St::Ext;
        } else if (c == '\r') {
          st_ = St::SizeLF;
        } else if (c == '\n') {
          ++s.used;
          // Size 0 marks the last chunk: no data follows, only trailer lines and the blank line.
          st_ = size_ ? St::Data : St::LineStart;
          continue;
        } else {
          return failNow();
        }
        ++s.used;
        continue;
      }
      case St::Ext:
        if (c == '\r') {
          st_ = St::SizeLF;
        } else if (c == '\n') {
          st_ = size_ ? St::Data : St::LineStart;
        } else if (++meta_ > maxMeta) {
          return failNow();
        }
        ++s.used;
        continue;
      case St::SizeLF:
        if (c != '\n') return failNow();
        ++s.used;
        st_ = size_ ? St::Data : St::LineStart;
        continue;
      case St::Data: {
        // n is at least 1, since the loop has input left and Data is entered only with a size
        // above 0. A chunk of 10 with 4 bytes at hand yields 4 and leaves size_ at 6 for the next
        // call.
        size_t n = static_cast<size_t>(std::min<uint64_t>(size_, in.size() - s.used));
        s.data = in.substr(s.used, n);
        s.used += n;
        size_ -= n;
        if (size_ == 0) st_ = St::DataCR;
        return s;
      }
      case St::DataCR:
        if (c == '\n') {
          // size_ has counted down to 0 by now; digits_ must be cleared as well, or an empty size
          // line would pass as a last chunk.
          st_ = St::Size;
          digits_ = false;
        } else if (c == '\r') {
          st_ = St::DataLF;
        } else {
          return failNow();
        }
        ++s.used;
        continue;
      case St::DataLF:
        if (c != '\n') return failNow();
        ++s.used;
        st_ = St::Size;
        digits_ = false;
        continue;
      case St::LineStart:
        ++s.used;
        if (c == '\n') {
          st_ = St::Done;
          return s;
        }
        // A line that starts with neither CR nor LF is a trailer; its end leads back to LineStart,
        // so trailers repeat until an empty line.
        st_ = c == '\r' ? St::EndLF : St::Trailer;
        continue;
      case St::Trailer:
        ++s.used;
        if (c == '\n') st_ = St::LineStart;
        else if (++meta_ > maxMeta) return failNow();
        continue;
      case St::EndLF:
        if (c != '\n') return failNow();
        ++s.used;
        st_ = St::Done;
        return s;
      // Bytes behind the body are left unused for the caller.
      case St::Done:
      case St::Failed:
        return s;
    }
  }
  return s;
}

std::string chunkHeader(size_t n) {
  char buf[24];
  // A 64-bit size has at most 16 hex digits, so it fits and ec needs no look; two bytes stay
  // reserved for CR LF. Do not pass 0: "0\r\n" reads as the last chunk.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf - 2, n, 16);
  *end++ = '\r';
  *end++ = '\n';
  return std::string(buf, end);
}

std::optional<HttpURI> parseHttpURI(std::string_view target) {
  size_t colon = target.find(':');
  if (colon == std::string_view::npos || !equalFoldAscii(target.substr(0, colon), "http")) return std::nullopt;
  std::string_view rest = target.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  size_t authEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authEnd);
  std::string_view tail = authEnd == std::string_view::npos ? std::string_view() : rest.substr(authEnd);
  // The last '@' counts, so user information that itself holds one is dropped whole.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  HttpURI u;
  std::string_view host, port;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after[0] != ':') return std::nullopt;
    if (!after.empty()) port = after.substr(1);
    // An IPv6 literal, with an optional zone.
    std::string_view addr = host.substr(0, host.find('%'));
    std::string_view zone = host.substr(addr.size());
    // Checks the characters only, not that they form a valid address; the colon keeps names such
    // as "[zz]" out.
    bool literal = addr.find(':') != std::string_view::npos &&
                   std::all_of(addr.begin(), addr.end(), [](char c) {
                     return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
                   }) &&
                   std::all_of(zone.begin(), zone.end(), unreservedOrSub);
    if (!literal) return std::nullopt;
  } else {
    // The first colon splits, so in "a:1:2" the port becomes "1:2" and fails the digit check.
    size_t pc = authority.find(':');
    host = authority.substr(0, pc);
    if (pc != std::string_view::npos) port = authority.substr(pc + 1);
    if (!std::all_of(host.begin(), host.end(), unreservedOrSub)) return std::nullopt;
  }
  if (host.empty() || !allDigits(port)) return std::nullopt;

  u.host = host;
  u.port = port;
  u.authority = authority;
  std::string_view path = tail.substr(0, tail.find('#'));
  if (path.empty() || path[0] != '/') u.originForm = "/";
  u.originForm += path;
  return u;
}

std::string statusReply(int status, std::string_view message) {
  std::string_view reason = status == 400   ? "Bad Request"
                            : status == 403 ? "Forbidden"
                            : status == 431 ? "Request Header Fields Too Large"
                            : status == 502 ? "Bad Gateway"
                                            : "Error";
  // message goes into the body alone, never into the head. The line feed is added before the size
  // is taken, so Content-Length includes it.
  std::string body(message);
  body += '\n';
  return strf("HTTP/1.1 %d %s\r\n%s: %s\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: %d\r\n"
              "Connection: close\r\n\r\n%s",
              status, reason, "X-Tormel-Proxy", status == 403 ? "refused" : "unreachable", body.size(), body);
}

}  // namespace tormel::proxy
