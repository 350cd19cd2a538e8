#pragma once
// An RGBA image in memory (8 bits a channel, rows top to bottom, no padding).
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace tormel::desktop::fw {

struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
};

// Any PNG, converted to RGBA; a damaged file is an error.
Result<Image> decodePng(std::span<const uint8_t> png);

}  // namespace tormel::desktop::fw
