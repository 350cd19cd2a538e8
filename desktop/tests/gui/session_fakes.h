#pragma once
// What the desktop meets on its session bus in the window tests: a StatusNotifier watcher (so the tray
// icon is an indicator whose menu the test can read and click) and a notification daemon that keeps
// what it is sent. They serve on a thread of their own.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tormel::desktop::gui {

struct TrayEntry {
  int id = 0;
  std::string label;
  bool enabled = true;
  bool separator = false;
  std::string shortcut;  // as the panel reads it: "Control+q"; empty without one
};

struct Notification {
  std::string app;
  std::string summary;
  std::string body;
};

class SessionFakes {
 public:
  // Owns its names before returning (the watcher only with a tray host); throws when it cannot.
  explicit SessionFakes(bool trayHost = true);
  ~SessionFakes();
  SessionFakes(const SessionFakes&) = delete;
  SessionFakes& operator=(const SessionFakes&) = delete;

  // Forgets the registered tray item and the notifications (between two launches).
  void reset();
  // The menu of the last registered tray item once pred accepts it, or nullopt after the time.
  template <class Pred>
  std::optional<std::vector<TrayEntry>> waitMenu(Pred pred, std::chrono::milliseconds limit);
  std::optional<std::vector<TrayEntry>> menu();
  // The item's title, which panels show as its tooltip.
  std::optional<std::string> trayTitle();
  // A property of the registered item ("IconName", "IconThemePath"...) as text.
  std::optional<std::string> trayProperty(const std::string& name);
  bool click(int itemId);
  // Whether a name is owned on the session bus.
  bool nameOwned(const std::string& name);
  // The first notification with this summary not taken yet.
  std::optional<Notification> takeNotification(const std::string& summary, std::chrono::milliseconds limit);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

template <class Pred>
std::optional<std::vector<TrayEntry>> SessionFakes::waitMenu(Pred pred, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto m = menu();
    if (m && pred(*m)) return m;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace tormel::desktop::gui
