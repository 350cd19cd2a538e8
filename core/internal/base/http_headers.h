#pragma once
// HTTP/1 header fields as the API server and the local proxy both keep them: in the order sent, their
// names matched without regard to case.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tormel {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// A token as field names and methods are written: one or more of A-Z a-z 0-9 !#$%&'*+-.^_`|~
bool isHttpToken(std::string_view s);

// s without the spaces and tabs at its ends.
std::string_view trimHttpSpace(std::string_view s);

// The first field of that name; present tells an empty value from none.
std::string_view headerValue(const HttpHeaders& h, std::string_view name, bool* present = nullptr);

// Whether any field of that name lists token in its comma-separated value (case-insensitive).
bool headerHasToken(const HttpHeaders& h, std::string_view name, std::string_view token);

}  // namespace tormel
