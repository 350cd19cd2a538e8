#pragma once
// The GTK side of the framework; included only by the framework's own sources.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/app.h"
#include "framework/menu.h"

namespace tormel::desktop::fw {

class Host;

// A window showing the embedded interface in its web view.
class WebWindow final : public Window {
 public:
  WebWindow(Host& host, const WindowConfig& config, WebKitWebContext* context);
  ~WebWindow() override;

  const std::string& label() const override { return config_.label; }
  Status show() override;
  Status hide() override;
  Status unminimize() override;
  Status setFocus() override;
  Status minimize();
  Status startDragging();

  GtkWindow* gtk() const { return GTK_WINDOW(window_); }
  WebKitWebView* view() const { return view_; }
  const WindowConfig& config() const { return config_; }
  GdkWindowState state() const { return state_; }

  // Host to page: window.__tormelHost.emit(message).
  void emit(const std::string& messageJson);

 private:
  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean onFocus(GtkWidget*, GdkEventFocus* event, gpointer self);
  static gboolean onState(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static gboolean onMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self);
  static gboolean onPolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer self);
  static gboolean onScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self);
  static gboolean onContextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit,
                                gpointer self);

  Host& host_;
  WindowConfig config_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GdkWindowState state_ = GdkWindowState(0);
};

// One tray icon: an AppIndicator when a StatusNotifier host is on the session bus, else a GtkStatusIcon.
class Tray {
 public:
  // A template icon is drawn by the panel in its own foreground colour.
  static Result<std::unique_ptr<Tray>> create(Host& host, const std::string& id, const Image& icon, bool asTemplate,
                                              const std::string& tooltip);
  ~Tray();
  Status setMenu(const std::vector<MenuItem>& items);
  void setTooltip(const std::string& text);
  void setTitle(const std::string& text);
  void setVisible(bool visible);
  bool shown() const;

 private:
  explicit Tray(Host& host) : host_(host) {}
  static void onItem(GtkMenuItem* item, gpointer self);
  static void onPopup(GtkStatusIcon*, guint button, guint time, gpointer self);
  static void onActivate(GtkStatusIcon*, gpointer self);
  void buildIndicator();
  static void onConnection(GObject* indicator, gboolean connected, gpointer self);
  static gboolean onRegisterLimit(gpointer self);

  Host& host_;
  std::string iconDir_;
  std::string id_, iconName_, tooltip_, label_;
  GObject* indicator_ = nullptr;  // AppIndicator
  GObject* statusIcon_ = nullptr;  // GtkStatusIcon
  GtkWidget* menu_ = nullptr;
  bool visible_ = true;
  guint registerLimit_ = 0;  // the timer that rebuilds an indicator still not registered
  int rebuilds_ = 0;
};

class Host final : public App, public Running {
 public:
  Host(AppContext context, Builder::Parts parts);
  ~Host() override;

  int run(std::function<void(Running&, RunEvent)> onEvent) override;
  void exit(int code) override;
  Window* window(std::string_view label) override;
  Result<TrayHandle> addTray(const TrayIconBuilder& icon) override;
  bool trayShown() override;

  const AppContext& context() const { return context_; }
  bool hasFacility(Facility f) const;
  WebWindow* webWindow(std::string_view label) const;
  Tray* tray(const std::string& id);

  // From the windows.
  void pageCall(WebWindow& window, Invoke call);
  void windowEvent(WebWindow& window, WindowEvent& event);
  // A click on a tray menu item, reported to every window's page.
  void menuClicked(const std::string& itemId);

 private:
  static void onStartup(GApplication*, gpointer self);
  static gboolean onSignal(gpointer self);
  static void onActivate(GApplication*, gpointer self);
  void startup();
  void frameworkCall(WebWindow& window, Invoke& call);

  AppContext context_;
  Builder::Parts parts_;
  GtkApplication* app_ = nullptr;
  WebKitWebContext* web_ = nullptr;
  std::vector<std::unique_ptr<WebWindow>> windows_;
  std::map<std::string, std::unique_ptr<Tray>> trays_;
  std::function<void(Running&, RunEvent)> onEvent_;
  bool running_ = false;
  bool activated_ = false;
  int exitCode_ = 0;
};

// The framework calls this program provides, by "facility|call"; each answers its call once.
using CallFn = void (*)(Host& host, WebWindow& window, Invoke& call);
CallFn findCall(std::string_view cmd);

}  // namespace tormel::desktop::fw
