/*
 * Searches a header list by linear scan, so among fields of one name headerValue answers with the
 * earliest, while headerHasToken tries each until one lists the token. The views returned point
 * into the caller's strings and own nothing.
 */
#include "base/http_headers.h"

#include <algorithm>

#include "base/strings.h"

namespace tormel {

namespace {

bool tokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool listsToken(std::string_view value, std::string_view token) {
  while (true) {
    size_t comma = value.find(',');
    // With no comma left, substr takes the whole rest, so the last element needs no separate case:
    // "a, b" gives "a", then " b" trimmed to "b".
    if (equalFoldAscii(trimHttpSpace(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace

std::string_view trimHttpSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// all_of is true for an empty range, so emptiness is tested first.
bool isHttpToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), tokenChar); }

std::string_view headerValue(const HttpHeaders& h, std::string_view name, bool* present) {
  for (const auto& [k, v] : h) {
    if (equalFoldAscii(k, name)) {
      if (present) *present = true;
      return v;
    }
  }
  if (present) *present = false;
  return {};
}

bool headerHasToken(const HttpHeaders& h, std::string_view name, std::string_view token) {
  return std::any_of(h.begin(), h.end(),
                     [&](const auto& kv) { return equalFoldAscii(kv.first, name) && listsToken(kv.second, token); });
}

}  // namespace tormel
