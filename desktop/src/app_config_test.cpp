/*
 * Checks what build_app_context returns: the calls granted to window "main", the URLs its opener
 * accepts, and the window's own settings. Each test builds its own context, so their order does
 * not matter.
 */
#include "app_config.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tormel::desktop {
namespace {

TEST(AppConfig, AccessTableOfWindowMain) {
  AppContext ctx = build_app_context();
  const Capability* main = ctx.capabilityOf("main");
  // Stops the test here, as the lines below dereference the pointer.
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(ctx.capabilityOf("other"), nullptr);
  // With the number fixed, adding or removing a call fails here until the test is changed too.
  EXPECT_EQ(main->calls.size(), 117u);
  // Capability::allows searches by halves and needs this order. It also puts equal entries side by
  // side, so adjacent_find on the next line finds any duplicate.
  EXPECT_TRUE(std::is_sorted(main->calls.begin(), main->calls.end()));
  EXPECT_EQ(std::adjacent_find(main->calls.begin(), main->calls.end()), main->calls.end());

  const std::string_view allowed[] = {"window|hide",      "window|show",         "window|set_focus",
                                      "window|unminimize", "window|is_focused",  "tray|set_menu",
                                      "tray|get_by_id",   "tray|set_tooltip",    "dialog|save",
                                      "notification|notify", "opener|open_url",  "event|emit"};
  for (auto c : allowed) EXPECT_TRUE(main->allows(c)) << c;
  // The page may not close, resize or move the window, show message boxes, open files or folders.
  const std::string_view refused[] = {"window|close",  "window|destroy",   "window|set_size", "window|set_position",
                                      "window|maximize", "dialog|message",  "dialog|open",     "dialog|ask",
                                      "opener|open_path", "opener|reveal_item_in_dir", "shell|execute", "",
                                      "core_info",     "quit_app",         "WINDOW|HIDE",     "window|hide "};
  for (auto c : refused) EXPECT_FALSE(main->allows(c)) << c;
}

TEST(AppConfig, OpenerScope) {
  AppContext ctx = build_app_context();
  const Capability* main = ctx.capabilityOf("main");
  ASSERT_NE(main, nullptr);
  for (auto url : {"https://tormelvpn.com/portal", "http://example.com", "mailto:aide@tormelvpn.com", "tel:+33100000000"})
    EXPECT_TRUE(main->mayOpen(url)) << url;
  // "https:/x" lacks the second slash of the prefix, and the capitals of "HTTPS" do not match the
  // small letters of the pattern.
  for (auto url : {"file:///etc/passwd", "javascript:alert(1)", "HTTPS://example.com", "ftp://example.com", "/usr/bin/xterm",
                   "https:/x", ""})
    EXPECT_FALSE(main->mayOpen(url)) << url;
}

TEST(AppConfig, WindowMain) {
  AppContext ctx = build_app_context();
  // Must hold before element 0 is read.
  ASSERT_EQ(ctx.windows.size(), 1u);
  const WindowConfig& w = ctx.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(std::pair(w.width, w.height), std::pair(440, 760));
  EXPECT_FALSE(w.resizable);
  EXPECT_FALSE(w.maximizable);
  EXPECT_TRUE(w.minimizable && w.closable && w.visible && w.center);
  EXPECT_EQ(ctx.version, APP_VERSION);
  // 32 x 32 pixels of 4 bytes each.
  EXPECT_EQ(ctx.windowIcon.size(), 4096u);
  EXPECT_EQ(ctx.assets, &WEB_ASSETS);
}

}  // namespace
}  // namespace tormel::desktop
