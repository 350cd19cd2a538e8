// What the program does around its page, in a real window (run through run_gui.sh): without a panel
// for its tray icon, closing the window quits; the page gets no script dialogs and no browser menu; the
// tray icon is a template that the panel draws in its own colour; SIGTERM and SIGINT end the program
// as quitting does. The framework's test page runs without a core: its core check only fails.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "base/temp_dir.h"
#include "process.h"
#include "session_fakes.h"
#include "x11_window.h"

namespace tormel::desktop::gui {
namespace {

using namespace std::chrono_literals;
using e2e::CoreProcess;

bool hasQuit(const std::vector<TrayEntry>& menu) {
  return std::any_of(menu.begin(), menu.end(), [](const TrayEntry& e) { return e.label == "Quitter"; });
}

int idOf(const std::vector<TrayEntry>& menu, const std::string& label) {
  for (const auto& e : menu)
    if (e.label == label) return e.id;
  return -1;
}

// The tray folders the program left in a runtime folder.
std::vector<std::string> trayFolders(const std::string& runtime) {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::directory_iterator(runtime))
    if (e.path().filename().string().starts_with("tormel-tray-")) found.push_back(e.path().string());
  return found;
}

class DesktopShell : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run through run_gui.sh"; }

  // The test page in a user session of its own, with folders of its own for each launch (a program
  // that has just ended may still hold its data); fakes stand for the panel and the notification daemon.
  std::unique_ptr<CoreProcess> launch(bool trayHost) {
    if (fakes_)
      fakes_->reset();
    else
      fakes_ = std::make_unique<SessionFakes>(trayHost);
    // A program still registered under the application's name (one that has just ended, until the
    // bus notices) would take the new launch as a second copy of itself.
    for (auto deadline = std::chrono::steady_clock::now() + 20s; fakes_->nameOwned("com.tormelvpn.desktop");) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the application's name stays taken";
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    user_ = home_.file("user" + std::to_string(++launches_));
    std::filesystem::create_directories(runtime());
    ::chmod(runtime().c_str(), 0700);
    return std::make_unique<CoreProcess>(TORMEL_DESKTOP_FIXTURE_BIN,
                                         std::map<std::string, std::string>{
                                             {"DISPLAY", std::getenv("DISPLAY")},
                                             {"DBUS_SESSION_BUS_ADDRESS", std::getenv("DBUS_SESSION_BUS_ADDRESS")},
                                             {"NO_AT_BRIDGE", "1"},
                                             {"HOME", user_},
                                             {"XDG_RUNTIME_DIR", runtime()},
                                             {"XDG_DATA_HOME", user_ + "/data"},
                                             {"XDG_CACHE_HOME", user_ + "/cache"},
                                             {"TORMEL_HOME", home_.file("core")},
                                             {"ASAN_OPTIONS", "detect_leaks=0"},
                                         });
  }
  std::string runtime() const { return user_ + "/runtime"; }

  // The page's menu once it has run its checks.
  std::vector<TrayEntry> pageReady(CoreProcess& desktop) {
    auto menu = fakes_->waitMenu(hasQuit, 30s);
    EXPECT_TRUE(menu) << desktop.log();
    return menu.value_or(std::vector<TrayEntry>{});
  }

  TempDir home_{"tormel-shell"};
  std::string user_;
  int launches_ = 0;
  std::unique_ptr<SessionFakes> fakes_;
  XWindows x_;
};

TEST_F(DesktopShell, WithoutATrayHostClosingTheWindowQuits) {
  auto desktop = launch(false);
  auto window = x_.waitFor(desktop->pid(), "Tormel VPN", 30s);
  ASSERT_TRUE(window) << desktop->log();
  ASSERT_TRUE(x_.waitViewable(*window, true, 10s));
  ASSERT_TRUE(fakes_->takeNotification("Tormel VPN", 30s)) << desktop->log();  // the page is up

  x_.requestClose(*window);
  EXPECT_EQ(desktop->waitExit(20s), 0) << desktop->log();
  EXPECT_NE(desktop->log().find("aucun panneau n'affiche l'icône"), std::string::npos) << desktop->log();
}

TEST_F(DesktopShell, ThePageGetsNoScriptDialogsAndNoBrowserMenu) {
  auto desktop = launch(true);
  auto menu = pageReady(*desktop);
  ASSERT_TRUE(hasQuit(menu));
  auto window = x_.waitFor(desktop->pid(), "Tormel VPN", 10s);
  ASSERT_TRUE(window);

  // alert() returns at once, confirm() and prompt() as if cancelled.
  ASSERT_TRUE(fakes_->click(idOf(menu, "Dialogues")));
  auto dialogs = fakes_->takeNotification("dialogs", 20s);
  ASSERT_TRUE(dialogs) << "a script dialog holds the page";
  EXPECT_EQ(dialogs->body, "alert=done confirm=false prompt=null");

  // A right-click on the page shows no menu: the next key reaches the page, not a menu's grab.
  int before = x_.popups();
  x_.click(*window, 300, 600, 3);
  auto right = fakes_->takeNotification("contextmenu", 20s);
  ASSERT_TRUE(right);
  EXPECT_NE(right->body, "field");
  x_.pressKey(*window, "k");
  auto key = fakes_->takeNotification("key", 20s);
  ASSERT_TRUE(key) << "a menu took the key";
  EXPECT_EQ(key->body, "k");
  EXPECT_EQ(x_.popups(), before);

  // In a text field the menu is there, for the clipboard; Escape closes it.
  x_.click(*window, 60, 720, 3);
  auto inField = fakes_->takeNotification("contextmenu", 20s);
  ASSERT_TRUE(inField);
  EXPECT_EQ(inField->body, "field");
  for (auto deadline = std::chrono::steady_clock::now() + 20s; x_.popups() == before;) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no menu in the text field";
    std::this_thread::sleep_for(20ms);
  }
  x_.pressKey(*window, "Escape");
  for (auto deadline = std::chrono::steady_clock::now() + 20s; x_.popups() != before;) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the menu stayed";
    std::this_thread::sleep_for(20ms);
  }

  ASSERT_TRUE(fakes_->click(idOf(menu, "Quitter")));
  EXPECT_EQ(desktop->waitExit(15s), 0) << desktop->log();
}

TEST_F(DesktopShell, TheTrayIconIsDrawnInThePanelsForegroundColour) {
  auto desktop = launch(true);
  ASSERT_TRUE(hasQuit(pageReady(*desktop)));
  auto name = fakes_->trayProperty("IconName");
  auto path = fakes_->trayProperty("IconThemePath");
  ASSERT_TRUE(name && path) << desktop->log();

  // As a GTK panel draws an icon: from the item's folder, in the panel's foreground colour.
  GtkIconTheme* theme = gtk_icon_theme_new();
  const char* folders[] = {path->c_str()};
  gtk_icon_theme_set_search_path(theme, folders, 1);
  GtkIconInfo* info = gtk_icon_theme_lookup_icon(theme, name->c_str(), 22, GtkIconLookupFlags(0));
  ASSERT_TRUE(info) << *name << " in " << *path;
  for (GdkRGBA panel : {GdkRGBA{1, 1, 1, 1}, GdkRGBA{0.2, 0.4, 0.8, 1}}) {
    GdkPixbuf* drawn = gtk_icon_info_load_symbolic(info, &panel, nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(drawn);
    int inked = 0, inColour = 0, n = gdk_pixbuf_get_n_channels(drawn), stride = gdk_pixbuf_get_rowstride(drawn);
    const guchar* pixels = gdk_pixbuf_get_pixels(drawn);
    for (int y = 0; y < gdk_pixbuf_get_height(drawn); ++y)
      for (int x = 0; x < gdk_pixbuf_get_width(drawn); ++x) {
        const guchar* p = pixels + y * stride + x * n;
        if (n < 4 || p[3] < 128) continue;
        ++inked;
        auto near = [](guchar c, double want) { return std::abs(c - want * 255) < 8; };
        inColour += near(p[0], panel.red) && near(p[1], panel.green) && near(p[2], panel.blue);
      }
    g_object_unref(drawn);
    EXPECT_GT(inked, 20);
    EXPECT_EQ(inColour, inked) << "drawn in " << panel.red << "," << panel.green << "," << panel.blue;
  }
  g_object_unref(info);
  g_object_unref(theme);
}

TEST_F(DesktopShell, SigtermAndSigintEndItAsQuittingDoes) {
  for (int sig : {SIGTERM, SIGINT}) {
    auto desktop = launch(true);
    ASSERT_TRUE(hasQuit(pageReady(*desktop)));
    EXPECT_EQ(trayFolders(runtime()).size(), 1u);
    desktop->signal(sig);
    EXPECT_EQ(desktop->waitExit(15s), 0) << sig << ": " << desktop->log();
    EXPECT_EQ(trayFolders(runtime()), std::vector<std::string>{}) << sig;
  }
}

}  // namespace
}  // namespace tormel::desktop::gui
