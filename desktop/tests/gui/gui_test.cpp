// The desktop program in a real window (run through run_gui.sh: own network namespace, session bus and
// X display) against the simulated core on 127.0.0.1:47321, the one port the page's policy allows.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "base/files.h"
#include "base/json.h"
#include "process.h"
#include "session_fakes.h"
#include "x11_window.h"

namespace tormel::desktop::gui {
namespace {

using namespace std::chrono_literals;
using e2e::CoreProcess;
using e2e::HttpCall;
using e2e::httpRequest;

constexpr int kCorePort = 47321;

// A listener on a port the policy does not allow: a connection attempt would wait in its queue.
class Listener {
 public:
  explicit Listener(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 8) == 0;
  }
  ~Listener() { ::close(fd_); }
  bool bound() const { return bound_; }
  bool contacted() {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) ::close(c);
    return c >= 0;
  }

 private:
  int fd_;
  bool bound_ = false;
};

// The entries of the tray menu that the fixture page builds, by the name before "=".
std::map<std::string, std::string> outcomes(const std::vector<TrayEntry>& menu) {
  std::map<std::string, std::string> out;
  for (const auto& e : menu)
    if (auto eq = e.label.find('='); eq != std::string::npos) out[e.label.substr(0, eq)] = e.label.substr(eq + 1);
  return out;
}

int idOf(const std::vector<TrayEntry>& menu, const std::string& label) {
  for (const auto& e : menu)
    if (e.label == label) return e.id;
  return -1;
}

bool hasQuit(const std::vector<TrayEntry>& m) { return idOf(m, "Quitter") >= 0; }

class DesktopWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run through run_gui.sh";
    home_ = new TempDir("tormel-gui");
    core_ = new CoreProcess(e2e::coreBinary(), {{"TORMEL_MOCK", "1"},
                                                {"TORMEL_HOME", home_->file("core")},
                                                {"TORMEL_LISTEN", "127.0.0.1:" + std::to_string(kCorePort)}});
    ASSERT_TRUE(core_->waitHealthy(kCorePort)) << core_->log();
    auto token = readFile(home_->file("core/api-token"));
    ASSERT_TRUE(token);
    token_ = *token;
    fakes_ = new SessionFakes();
    x_ = new XWindows();
  }
  static void TearDownTestSuite() {
    delete x_;
    delete fakes_;
    delete core_;
    delete home_;
  }
  void SetUp() override { fakes_->reset(); }

  // The program with the environment of a user session: its own home and data folders.
  std::unique_ptr<CoreProcess> launch(const std::string& binary, std::map<std::string, std::string> more = {}) {
    std::map<std::string, std::string> env{
        {"DISPLAY", std::getenv("DISPLAY")},
        {"DBUS_SESSION_BUS_ADDRESS", std::getenv("DBUS_SESSION_BUS_ADDRESS")},
        {"NO_AT_BRIDGE", "1"},
        {"HOME", home_->file("user")},
        {"XDG_DATA_HOME", home_->file("user/data")},
        {"XDG_CACHE_HOME", home_->file("user/cache")},
        {"TORMEL_MOCK", "1"},
        {"TORMEL_HOME", home_->file("core")},
        {"ASAN_OPTIONS", "detect_leaks=0"},  // the toolkit keeps its caches until exit
    };
    env.merge(more);
    return std::make_unique<CoreProcess>(binary, env);
  }

  // The window once the page has drawn into it.
  static std::optional<Frame> painted(unsigned long window) {
    std::optional<Frame> frame;
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
      frame = x_->grab(window);
      if (frame && hasContent(*frame)) break;
      std::this_thread::sleep_for(50ms);
    }
    return frame;
  }
  // The window once it has drawn content and then stayed the same for half a second.
  static std::optional<Frame> settled(unsigned long window) {
    std::optional<Frame> last;
    int same = 0;
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
      auto frame = x_->grab(window);
      same = frame && last && frame->rgb == last->rgb && hasContent(*frame) ? same + 1 : 0;
      last = std::move(frame);
      if (same == 5) break;
      std::this_thread::sleep_for(100ms);
    }
    return last;
  }
  static void keep(const Frame& frame) {
    std::filesystem::create_directories(TORMEL_GUI_ARTIFACTS);
    EXPECT_TRUE(savePng(frame, TORMEL_GUI_ARTIFACTS "/desktop-window.png"));
  }

  static int coreHealth() { return httpRequest(kCorePort, {.path = "/health"}, 5s).status; }

  static inline TempDir* home_;
  static inline CoreProcess* core_;
  static inline std::string token_;
  static inline SessionFakes* fakes_;
  static inline XWindows* x_;
};

TEST_F(DesktopWindow, PageUnderPolicyReachesCoreCallsHostAndQuitsFromTray) {
  Listener outside(kCorePort + 1);
  ASSERT_TRUE(outside.bound());
  auto desktop = launch(TORMEL_DESKTOP_FIXTURE_BIN);
  auto menu = fakes_->waitMenu(hasQuit, 30s);
  ASSERT_TRUE(menu) << desktop->log();

  auto o = outcomes(*menu);
  EXPECT_EQ(o["inline"], "ran");      // the page's inline script has its hash in the policy
  EXPECT_EQ(o["injected"], "blocked");  // a script added later has none
  EXPECT_EQ(o["eval"], "blocked");
  EXPECT_EQ(o["core"], "200");  // core_info, then GET /state with the token from origin tormel://localhost
  EXPECT_EQ(o["other-port"], "refused");
  EXPECT_FALSE(outside.contacted()) << "the policy let a request through to another port";
  EXPECT_EQ(o["close"], "\"window|close\" n'est pas permis à la fenêtre \"main\"");
  EXPECT_EQ(o["unknown"], "commande \"nope\" introuvable");
  EXPECT_EQ(o["case"], "commande \"Core_info\" introuvable");
  EXPECT_EQ(o["popup"], "\"menu|popup\" n'est pas fourni par ce programme");
  auto status = json::parse(o["status"]);
  ASSERT_TRUE(status) << o["status"];
  EXPECT_EQ(status->find("bundled")->dump(), "false");
  EXPECT_EQ(status->find("installed")->dump(), "false");
  EXPECT_EQ(status->find("appVersion")->asString(), "1.0.0");
  EXPECT_EQ(o["install"], "service_unavailable");
  EXPECT_EQ(o["visible"], "true");
  // The page's accelerator reaches the panel as the item's shortcut.
  auto quit = std::find_if(menu->begin(), menu->end(), [](const TrayEntry& e) { return e.label == "Quitter"; });
  EXPECT_EQ(quit->shortcut, "Control+q");

  // The page sends its notification last, after the menu and the tooltip.
  auto note = fakes_->takeNotification("Tormel VPN", 30s);
  ASSERT_TRUE(note) << desktop->log();
  EXPECT_EQ(note->summary, "Tormel VPN");
  EXPECT_NE(note->body.find("core=200"), std::string::npos) << note->body;
  EXPECT_EQ(fakes_->trayTitle(), "Tormel VPN · prêt");

  // The window as the user sees it.
  auto window = x_->waitFor(desktop->pid(), "Tormel VPN", 30s);
  ASSERT_TRUE(window);
  auto frame = painted(*window);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 440);
  EXPECT_EQ(frame->height, 760);
  EXPECT_TRUE(hasContent(*frame));
#ifndef TORMEL_DESKTOP_BIN
  keep(*frame);  // the built interface's window is kept instead when there is one
#endif

  // The save dialog answers the chosen path, or null when cancelled.
  for (auto [key, want] : {std::pair{"Return", "/tormel-recu.json"}, std::pair{"Escape", "null"}}) {
    ASSERT_TRUE(fakes_->click(idOf(*menu, "Enregistrer")));
    auto dialog = x_->waitFor(desktop->pid(), "!Tormel VPN", 20s);
    ASSERT_TRUE(dialog);
    ASSERT_TRUE(x_->waitViewable(*dialog, true, 10s));
    x_->pressKey(*dialog, key);
    auto saved = fakes_->takeNotification("save", 10s);
    ASSERT_TRUE(saved) << key;
    EXPECT_TRUE(saved->body.ends_with(want)) << key << ": " << saved->body;
    EXPECT_TRUE(saved->body == "null" || saved->body.starts_with("/")) << saved->body;
    ASSERT_TRUE(x_->waitViewable(*dialog, false, 10s));
  }

  // Quitting from the tray ends the program, not the core.
  ASSERT_TRUE(fakes_->click(idOf(*menu, "Quitter")));
  EXPECT_EQ(desktop->waitExit(15s), 0) << desktop->log();
  EXPECT_EQ(coreHealth(), 200);
  // No object used after it was let go, the tray menu's teardown included. (GTK's own file chooser
  // may complain of its widgets when it closes under load: those are not of this kind.)
  for (const char* complaint : {"GLib-GObject-WARNING", "GLib-GObject-CRITICAL"})
    EXPECT_EQ(desktop->log().find(complaint), std::string::npos) << desktop->log();
}

TEST_F(DesktopWindow, CloseHidesAndASecondLaunchShowsTheWindowAgain) {
  auto desktop = launch(TORMEL_DESKTOP_FIXTURE_BIN);
  auto window = x_->waitFor(desktop->pid(), "Tormel VPN", 30s);
  ASSERT_TRUE(window) << desktop->log();
  ASSERT_TRUE(x_->waitViewable(*window, true, 10s));
  auto menu = fakes_->waitMenu(hasQuit, 30s);
  ASSERT_TRUE(menu) << desktop->log();

  x_->requestClose(*window);
  EXPECT_TRUE(x_->waitViewable(*window, false, 10s));
  EXPECT_FALSE(desktop->waitExit(300ms)) << "closing ended the program";

  auto second = launch(TORMEL_DESKTOP_FIXTURE_BIN);
  EXPECT_EQ(second->waitExit(20s), 0) << second->log();
  EXPECT_TRUE(x_->waitViewable(*window, true, 10s));
  EXPECT_FALSE(desktop->waitExit(0ms));

  ASSERT_TRUE(fakes_->click(idOf(*menu, "Quitter")));
  EXPECT_EQ(desktop->waitExit(15s), 0) << desktop->log();
}

#ifdef TORMEL_DESKTOP_BIN
// The program with the built web interface: on a first run in an English-speaking session the page, once
// it has reached the core, switches the core's French default to English (an authorised PUT /settings
// from origin tormel://localhost).
TEST_F(DesktopWindow, BuiltInterfaceReachesTheCore) {
  auto language = [] {
    HttpCall c{.path = "/settings", .headers = {{"Authorization", "Bearer " + token_}}};
    auto v = json::parse(httpRequest(kCorePort, c).body);
    const json::Value* l = v && v->isObject() ? v->find("language") : nullptr;
    return l && l->isString() ? l->asString() : std::string();
  };
  ASSERT_EQ(language(), "fr");
  auto desktop = launch(TORMEL_DESKTOP_BIN, {{"LANG", "en_US.UTF-8"}});
  auto window = x_->waitFor(desktop->pid(), "Tormel VPN", 30s);
  ASSERT_TRUE(window) << desktop->log();
  std::string now;
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       (now = language()) != "en" && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(now, "en") << desktop->log();

  // The welcome screen, kept as the run's artifact.
  auto frame = settled(*window);
  ASSERT_TRUE(frame && hasContent(*frame));
  keep(*frame);
  EXPECT_FALSE(desktop->waitExit(0ms)) << desktop->log();
}
#endif

TEST(DesktopStart, WithoutDisplayItStopsWithTheStartError) {
  TempDir home;
  CoreProcess desktop(TORMEL_DESKTOP_FIXTURE_BIN, {{"HOME", home.path()}});  // nothing but PATH and HOME
  EXPECT_EQ(desktop.waitExit(20s), 1);
  EXPECT_TRUE(desktop.log().starts_with("erreur au démarrage de Tormel : impossible d'ouvrir l'affichage"))
      << desktop.log();
}

}  // namespace
}  // namespace tormel::desktop::gui
