#pragma once
// Our thin desktop framework over GTK 3 and WebKitGTK: one process-wide application with windows
// showing the embedded interface, a page-to-host bridge checked against each window's access table,
// tray icons, notifications, the save dialog and the opener. No toolkit type appears here.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app_config.h"
#include "base/error.h"
#include "framework/image.h"
#include "framework/invoke.h"

namespace tormel::desktop::fw {

// Optional facilities a program registers.
enum class Facility { Notification, Opener, Dialog };

enum class RunEvent {
  Ready,          // the loop runs, the windows exist and the setup step succeeded
  Reopen,         // the program was launched again while running
  ExitRequested,  // an exit was asked for; it is never prevented
  Exit,           // the loop has ended
};

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status unminimize() = 0;
  virtual Status setFocus() = 0;
};

class Running;

struct WindowEvent {
  enum class Kind { CloseRequested, Focused, Unfocused };
  Kind kind;
  Running* app = nullptr;  // the application the window belongs to
  bool closePrevented = false;
  void preventClose() { closePrevented = true; }
};

struct TrayHandle {
  std::string id;
};

class TrayIconBuilder {
 public:
  explicit TrayIconBuilder(std::string id) : id_(std::move(id)) {}
  TrayIconBuilder& icon(Image image) {
    icon_ = std::move(image);
    return *this;
  }
  TrayIconBuilder& iconAsTemplate(bool on) {
    template_ = on;
    return *this;
  }
  TrayIconBuilder& tooltip(std::string text) {
    tooltip_ = std::move(text);
    return *this;
  }
  // The icon stays registered in the application under its id until the process ends.
  Result<TrayHandle> build(Running& app);

  const std::string& id() const { return id_; }
  const Image& image() const { return icon_; }
  bool isTemplate() const { return template_; }
  const std::string& tooltipText() const { return tooltip_; }

 private:
  std::string id_;
  Image icon_;
  bool template_ = false;
  std::string tooltip_;
};

// The application while its loop runs.
class Running : public AppHandle {
 public:
  virtual Window* window(std::string_view label) = 0;
  virtual Result<TrayHandle> addTray(const TrayIconBuilder& icon) = 0;
  // Whether a panel shows one of the tray icons now (a tray host is there and the icon is visible).
  virtual bool trayShown() = 0;
};

class App {
 public:
  virtual ~App() = default;
  // Runs the loop on this thread (the main thread) until an exit; returns the exit status.
  virtual int run(std::function<void(Running&, RunEvent)> onEvent) = 0;
};

class Builder {
 public:
  Builder& plugin(Facility f);
  Builder& invokeHandler(std::function<bool(Invoke&)> handler);
  Builder& setup(std::function<Status(Running&)> step);
  Builder& onWindowEvent(std::function<void(Window&, WindowEvent&)> hook);
  // Fails when there is no display to open.
  Result<std::unique_ptr<App>> build(AppContext context);

  struct Parts {
    std::vector<Facility> facilities;
    std::function<bool(Invoke&)> invokeHandler;
    std::function<Status(Running&)> setup;
    std::vector<std::function<void(Window&, WindowEvent&)>> windowHooks;
  };

 private:
  Parts parts_;
};

}  // namespace tormel::desktop::fw
