// The program's hooks against a stand-in of the running application.
#include "app.h"

#include <gtest/gtest.h>

#include <map>

namespace tormel::desktop {
namespace {

// Notes each call by name before giving its result, so a call that fails is in the list too and
// the tests can check the order.
struct FakeWindow : fw::Window {
  std::string name = "main";
  std::vector<std::string> calls;
  bool failing = false;
  const std::string& label() const override { return name; }
  Status record(const char* what) {
    calls.push_back(what);
    return failing ? Status(fail(std::string("refusé"))) : ok();
  }
  Status show() override { return record("show"); }
  Status hide() override { return record("hide"); }
  Status unminimize() override { return record("unminimize"); }
  Status setFocus() override { return record("setFocus"); }
};

// exit only notes the code, so the test goes on after a hook has quit. addTray keeps a copy of the
// builder under its id, which lets a test look at the icon's settings afterwards.
struct FakeRunning : fw::Running {
  FakeWindow main;
  bool hasMain = true;
  bool shown = true;
  std::vector<int> exits;
  std::map<std::string, fw::TrayIconBuilder> trays;
  void exit(int code) override { exits.push_back(code); }
  bool trayShown() override { return shown; }
  // Null for any other label, or for "main" once hasMain is false.
  fw::Window* window(std::string_view label) override { return hasMain && label == "main" ? &main : nullptr; }
  Result<fw::TrayHandle> addTray(const fw::TrayIconBuilder& icon) override {
    trays.emplace(icon.id(), icon);
    return fw::TrayHandle{icon.id()};
  }
};

// These events carry no application, so the hook's check of the tray icon is skipped and only the
// hiding is seen.
TEST(App, CloseRequestHidesOnly) {
  FakeWindow w;
  fw::WindowEvent close{fw::WindowEvent::Kind::CloseRequested};
  hide_on_close_request(w, close);
  EXPECT_TRUE(close.closePrevented);
  EXPECT_EQ(w.calls, std::vector<std::string>{"hide"});

  w.calls.clear();
  w.failing = true;  // a failed hide still prevents the close
  fw::WindowEvent again{fw::WindowEvent::Kind::CloseRequested};
  hide_on_close_request(w, again);
  EXPECT_TRUE(again.closePrevented);

  w.calls.clear();
  fw::WindowEvent focus{fw::WindowEvent::Kind::Focused};
  hide_on_close_request(w, focus);
  EXPECT_FALSE(focus.closePrevented);
  EXPECT_TRUE(w.calls.empty());
}

TEST(App, CloseRequestQuitsWhenNoPanelShowsTheTrayIcon) {
  // Both rounds prevent the close and hide the window; only the one without a shown icon adds an
  // exit, with code 0.
  for (bool shown : {true, false}) {
    FakeRunning app;
    app.shown = shown;
    fw::WindowEvent close{fw::WindowEvent::Kind::CloseRequested, &app};
    hide_on_close_request(app.main, close);
    EXPECT_TRUE(close.closePrevented);
    EXPECT_EQ(app.main.calls, std::vector<std::string>{"hide"});
    EXPECT_EQ(app.exits, shown ? std::vector<int>{} : std::vector<int>{0}) << shown;
  }
}

// Each of the three calls reports an error here, yet all are made, in this order.
TEST(App, ReopenShowsUnminimizesAndFocusesEvenWhenOneFails) {
  FakeRunning app;
  app.main.failing = true;
  on_run_event(app, fw::RunEvent::Reopen);
  EXPECT_EQ(app.main.calls, (std::vector<std::string>{"show", "unminimize", "setFocus"}));

  app.main.calls.clear();
  // Any event but Reopen must leave the window alone.
  for (auto e : {fw::RunEvent::Ready, fw::RunEvent::ExitRequested, fw::RunEvent::Exit}) on_run_event(app, e);
  EXPECT_TRUE(app.main.calls.empty());

  app.hasMain = false;
  on_run_event(app, fw::RunEvent::Reopen);  // no window: nothing happens
}

TEST(App, TrayIconFromTheEmbeddedImage) {
  FakeRunning app;
  ASSERT_TRUE(setup_tray_icon(app));
  // Checked first because at() throws for a missing id.
  ASSERT_TRUE(app.trays.contains("tormel"));
  const auto& t = app.trays.at("tormel");
  EXPECT_EQ(t.image().width, 44u);
  EXPECT_TRUE(t.isTemplate());
  EXPECT_EQ(t.tooltipText(), "Tormel VPN");

  // An image that does not decode stops the start-up: no icon is made.
  FakeRunning other;
  // 40 bytes hold the PNG signature (8), the header chunk (25) and 7 bytes of what follows, so the
  // data breaks off after a complete header.
  std::vector<uint8_t> cut(TRAY_ICON_PNG.begin(), TRAY_ICON_PNG.begin() + 40);
  // The overload taking the bytes returns the decoder's error before it builds an icon, hence the
  // empty map below.
  EXPECT_FALSE(setup_tray_icon(other, cut));
  EXPECT_TRUE(other.trays.empty());
}

}  // namespace
}  // namespace tormel::desktop
