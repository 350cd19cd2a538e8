#pragma once
// Small text helpers: printf-like formatting in the manner of Go's fmt, quoting, trimming.
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace tormel {

// Go's %q: a double-quoted string with Go escapes (\n, \t, \", \\, \xNN for invalid bytes,
// \u/\U for non-printable runes).
std::string goQuote(std::string_view s);

std::string_view trimSpace(std::string_view s);  // ASCII white space
std::vector<std::string> split(std::string_view s, char sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
bool equalFoldAscii(std::string_view a, std::string_view b);
std::string lowerAscii(std::string_view s);  // A-Z to a-z, other bytes as they are
bool validUtf8(std::string_view s);
// s with every byte that starts no valid UTF-8 sequence replaced by U+FFFD.
std::string toValidUtf8(std::string_view s);

// Port 0 stands for "any port": a listener may be given it, no connection can go to it.
enum class PortUse { Listen, Dial };
// A port as addresses write it: decimal digits only (leading zeros allowed), at most 65535, and not
// 0 for a dial.
std::optional<uint16_t> parsePort(std::string_view text, PortUse use);

namespace detail {
// One argument turned into text for %s/%v/%d/%w; %q quotes it.
struct FmtArg {
  std::string text;
  FmtArg(std::string_view s) : text(s) {}
  FmtArg(const std::string& s) : text(s) {}
  FmtArg(const char* s) : text(s ? s : "") {}
  FmtArg(const Error& e) : text(e.text()) {}
  FmtArg(char c) : text(1, c) {}
  FmtArg(bool b) : text(b ? "true" : "false") {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  FmtArg(T v) : text(std::to_string(v)) {}
  FmtArg(double v);
};
std::string format(std::string_view fmt, const FmtArg* args, size_t n);
}  // namespace detail

// strf("%s %s : %w : %s", a, b, err, out): %s %v %d %w insert the argument's text, %q its goQuote,
// %% a percent sign. Extra or missing arguments are shown as in Go (%!(EXTRA ...), %!s(MISSING)).
template <class... Args>
std::string strf(std::string_view fmt, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return detail::format(fmt, nullptr, 0);
  } else {
    const detail::FmtArg a[] = {detail::FmtArg(args)...};
    return detail::format(fmt, a, sizeof...(Args));
  }
}

}  // namespace tormel
