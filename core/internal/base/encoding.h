#pragma once
// Strict standard base64 (with "=" padding) and lower-case hex.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tormel {

using Bytes = std::vector<uint8_t>;

std::string base64Encode(std::span<const uint8_t> data);
inline std::string base64Encode(std::string_view s) {
  return base64Encode(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}
// Refuses anything but canonical padded standard base64: no white space, no missing padding, no
// stray bits in the last character.
Result<Bytes> base64Decode(std::string_view text);

std::string hexEncode(std::span<const uint8_t> data);
// Accepts upper and lower case; an odd length or another character is an error.
Result<Bytes> hexDecode(std::string_view text);

}  // namespace tormel
