/*
 * Checks the decoder on the embedded tray icon, then on damaged copies of it, on bytes that are no
 * PNG and on empty input.
 */
#include "framework/image.h"

#include <gtest/gtest.h>

#include "app_config.h"

namespace tormel::desktop::fw {
namespace {

TEST(Image, TrayIconDecodesToRgba) {
  auto img = decodePng(TRAY_ICON_PNG);
  ASSERT_TRUE(img) << img.error().text();
  EXPECT_EQ(img->width, 44u);
  EXPECT_EQ(img->height, 44u);
  EXPECT_EQ(img->rgba.size(), 44u * 44 * 4);
  // Drawn in black on a transparent ground.
  EXPECT_EQ(img->rgba[3], 0);  // a corner
  size_t inked = 0;
  for (size_t i = 0; i < img->rgba.size(); i += 4)
    if (img->rgba[i + 3] > 0) {
      ++inked;
      // The OR of red, green and blue is zero only when all three are.
      EXPECT_EQ(img->rgba[i] | img->rgba[i + 1] | img->rgba[i + 2], 0);
    }
  // Out of 44 × 44 = 1936 pixels more than 100 must be visible, so a blank icon fails.
  EXPECT_GT(inked, 100u);
}

TEST(Image, DamagedPngIsAnError) {
  std::vector<uint8_t> cut(TRAY_ICON_PNG.begin(), TRAY_ICON_PNG.begin() + TRAY_ICON_PNG.size() / 2);
  EXPECT_FALSE(decodePng(cut));
  std::vector<uint8_t> flipped(TRAY_ICON_PNG.begin(), TRAY_ICON_PNG.end());
  flipped[flipped.size() - 20] ^= 0xFF;  // inside the image data: its checksum no longer matches
  EXPECT_FALSE(decodePng(flipped));
  const uint8_t junk[] = {'n', 'o', 't', ' ', 'p', 'n', 'g'};
  EXPECT_FALSE(decodePng(junk));
  EXPECT_FALSE(decodePng({}));
}

}  // namespace
}  // namespace tormel::desktop::fw
