/*
 * Decodes PNG bytes with libpng's simplified interface: the first call reads the header, the
 * second converts the pixels to RGBA.
 */
#include "framework/image.h"

#include <png.h>

#include <cstring>
#include <string>

namespace tormel::desktop::fw {

Result<Image> decodePng(std::span<const uint8_t> png) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, png.data(), png.size()))
    return fail(std::string("image PNG illisible : ") + img.message);
  img.format = PNG_FORMAT_RGBA;
  // Checked before the buffer is allocated: at 4096 by 4096 and four bytes a pixel it takes at
  // most 64 MiB.
  if (img.width == 0 || img.height == 0 || img.width > 4096 || img.height > 4096) {
    png_image_free(&img);
    return fail(std::string("image PNG de taille invalide"));
  }
  Image out{img.width, img.height, std::vector<uint8_t>(PNG_IMAGE_SIZE(img))};
  if (!png_image_finish_read(&img, nullptr, out.rgba.data(), 0, nullptr)) {
    std::string why = img.message;
    png_image_free(&img);
    return fail("image PNG illisible : " + why);
  }
  return out;
}

}  // namespace tormel::desktop::fw
