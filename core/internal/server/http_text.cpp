// The HTTP server's text forms: answer heads, targets, addresses and error texts.
#include <algorithm>
#include <cstdio>
#include <ctime>

#include "server/http_detail.h"

namespace tormel::server {

namespace detail {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The names come from these tables, so the process locale cannot change them. tm_year counts from
// 1900, so 125 prints as 2025.
std::string httpDate() {
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string reasonFor(int status) {
  std::string_view r = http::obsolete_reason(static_cast<http::status>(status));
  // Beast gives "<unknown-status>" for a number it does not list, and the '<' test catches that:
  // 299 becomes "status code 299".
  if (r.empty() || r.front() == '<') return "status code " + std::to_string(status);
  return std::string(r);
}

// ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
bool isScheme(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // Digits and punctuation count only after the first character: "h2" is a scheme, "2h" is not.
    if (!alpha && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) return false;
  }
  return !s.empty();
}

}  // namespace

std::string osText(const error_code& ec) {
  std::string s = ec.message();
  // A capital is lowered only if no second capital follows: "Connection refused" becomes
  // "connection refused", while "IO error" keeps its acronym.
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z')) s[0] = lower(s[0]);
  return s;
}

bool bodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

bool asksToClose(const Headers& headers) { return headerHasToken(headers, "Connection", "close"); }

std::string headText(const Response& r, unsigned version, bool close, bool stream, bool chunked) {
  int status = r.status;
  std::string s;
  s.reserve(256);
  s += version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  s += std::to_string(status) + " " + reasonFor(status) + "\r\n";
  bool hasDate = false, hasConnection = false;
  for (const auto& [k, v] : r.headers) {
    // Framing is decided below from stream, chunked and the body size. A second length or encoding
    // from the handler could contradict it and make the client misread where the body ends.
    if (!isHttpToken(k) || equalFoldAscii(k, "Content-Length") || equalFoldAscii(k, "Transfer-Encoding")) continue;
    if (equalFoldAscii(k, "Connection")) {
      if (close) continue;
      hasConnection = true;
    }
    if (equalFoldAscii(k, "Date")) hasDate = true;
    s += k;
    s += ": ";
    // A line break inside a value would end the header early and let the rest pass for another
    // one, so each CR or LF goes out as a space.
    for (char c : v) s += (c == '\r' || c == '\n') ? ' ' : c;
    s += "\r\n";
  }
  if (!hasDate) s += "Date: " + httpDate() + "\r\n";
  // A stream has no known length. Unless it is chunked, neither header is written and the end of
  // the connection ends the body.
  if (stream) {
    if (chunked) s += "Transfer-Encoding: chunked\r\n";
  } else if (bodyAllowed(status)) {
    s += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  }
  if (close)
    s += "Connection: close\r\n";
  else if (version < 11 && !hasConnection)
    s += "Connection: keep-alive\r\n";
  s += "\r\n";
  return s;
}

Response plainAnswer(int status, std::string text) {
  return Response{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(text)};
}

void splitTarget(std::string_view target, std::string& path, std::optional<std::string>& authority) {
  authority.reset();
  std::string_view rest = target;
  size_t sep = target.find("://");
  if (sep != std::string_view::npos && isScheme(target.substr(0, sep))) {
    std::string_view after = target.substr(sep + 3);
    size_t end = after.find_first_of("/?");
    std::string_view auth = after.substr(0, end);
    if (size_t at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
    authority = std::string(auth);
    rest = end == std::string_view::npos ? std::string_view() : after.substr(end);
  }
  path = std::string(rest.substr(0, rest.find('?')));
  if (authority && path.empty()) path = "/";
}

// Returns the error text, or nullopt on success. On failure host may already be overwritten, but
// port is not. "[::1]:80" gives host "::1" and port "80".
std::optional<std::string> splitHostPort(const std::string& a, std::string& host, std::string& port) {
  const char* missing = "missing port in address";
  const char* tooMany = "too many colons in address";
  size_t last = a.rfind(':');
  if (last == std::string::npos) return missing;
  size_t j = 0, k = 0;
  if (!a.empty() && a[0] == '[') {
    size_t end = a.find(']');
    if (end == std::string::npos) return std::string("missing ']' in address");
    if (end + 1 == a.size()) return missing;
    // The last colon must directly follow the bracket: "[::1]:80:90" has too many colons,
    // "[::1]x:80" counts as having no port.
    if (end + 1 != last) return a[end + 1] == ':' ? tooMany : missing;
    host = a.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = a.substr(0, last);
    if (host.find(':') != std::string::npos) return tooMany;
  }
  // Both searches start past the brackets already accepted, so a further one is refused wherever
  // it stands.
  if (a.find('[', j) != std::string::npos) return std::string("unexpected '[' in address");
  if (a.find(']', k) != std::string::npos) return std::string("unexpected ']' in address");
  port = a.substr(last + 1);
  return std::nullopt;
}

std::string addrText(const std::optional<asio::ip::address>& ip, uint16_t port) {
  if (!ip) return ":" + std::to_string(port);
  if (ip->is_v6()) return "[" + ip->to_string() + "]:" + std::to_string(port);
  return ip->to_string() + ":" + std::to_string(port);
}

}  // namespace detail

std::string_view Request::header(std::string_view name, bool* present) const {
  return headerValue(headers, name, present);
}

}  // namespace tormel::server
