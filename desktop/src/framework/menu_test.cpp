/*
 * Checks a menu like the one the page sends, entry by entry, then malformed menus and shortcut
 * texts.
 */
#include "framework/menu.h"

#include <gtest/gtest.h>

namespace tormel::desktop::fw {
namespace {

TEST(Menu, PageMenuDescription) {
  auto items = json::parse(R"([
    {"type": "item", "id": "m1", "text": "Non connecté", "enabled": false},
    {"type": "separator"},
    {"type": "item", "id": "m2", "text": "Ouvrir Tormel", "enabled": true, "accelerator": "CmdOrCtrl+O"}
  ])");
  ASSERT_TRUE(items);
  auto menu = parseMenu(*items);
  ASSERT_TRUE(menu) << menu.error().text();
  ASSERT_EQ(menu->size(), 3u);
  EXPECT_EQ((*menu)[0].text, "Non connecté");
  EXPECT_FALSE((*menu)[0].enabled);
  EXPECT_FALSE((*menu)[0].accelerator);
  EXPECT_TRUE((*menu)[1].separator);
  EXPECT_EQ((*menu)[2].id, "m2");
  ASSERT_TRUE((*menu)[2].accelerator);
  EXPECT_TRUE((*menu)[2].accelerator->primary);
  // The capital O of "CmdOrCtrl+O" comes back in lower case.
  EXPECT_EQ((*menu)[2].accelerator->key, "o");

  // In turn: an object instead of a list, a missing id, an unknown type, a string for a boolean,
  // an entry that is no object, and an unknown modifier. Each is valid JSON, so the refusal must
  // come from parseMenu.
  for (const char* bad : {R"({"type": "item"})", R"([{"type": "item", "text": "no id"}])", R"([{"type": "radio", "id": "x"}])",
                          R"([{"type": "item", "id": "x", "enabled": "yes"}])", R"([1])",
                          R"([{"type": "item", "id": "x", "accelerator": "Hyper+X"}])"}) {
    auto v = json::parse(bad);
    ASSERT_TRUE(v) << bad;
    EXPECT_FALSE(parseMenu(*v)) << bad;
  }
}

TEST(Menu, Accelerators) {
  auto a = parseAccelerator("Shift+Alt+F5");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->shift && a->alt && !a->primary);
  EXPECT_EQ(a->key, "F5");
  a = parseAccelerator("CommandOrControl+Q");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->primary);
  EXPECT_EQ(a->key, "q");
  // Empty text, a missing key, an unknown modifier, and a plus sign that cannot serve as the key.
  for (const char* bad : {"", "Ctrl+", "Hyper+Q", "Ctrl++"}) EXPECT_FALSE(parseAccelerator(bad)) << bad;
}

}  // namespace
}  // namespace tormel::desktop::fw
