/*
 * Holds the program's fixed settings and decides which framework calls and URLs a window's page is
 * granted. build_app_context fills a new AppContext and points its one capability at the two
 * constant tables here. capabilityOf finds the entry for a window label; its allows then looks up
 * a call by exact name, and its mayOpen tries a URL against the scope patterns. What no entry
 * covers is refused.
 */
#include "app_config.h"

#include <algorithm>

namespace tormel::desktop {

namespace {

// Sorted, so that a lookup is a binary search.
constexpr std::string_view kMainCalls[] = {
    "application|bundle_type",
    "application|framework_version",
    "application|identifier",
    "application|name",
    "application|register_listener",
    "application|remove_listener",
    "application|supports_multiple_windows",
    "application|version",
    "dialog|save",
    "event|emit",
    "event|emit_to",
    "event|listen",
    "event|unlisten",
    "image|from_bytes",
    "image|from_path",
    "image|new",
    "image|rgba",
    "image|size",
    "menu|append",
    "menu|create_default",
    "menu|get",
    "menu|insert",
    "menu|is_checked",
    "menu|is_enabled",
    "menu|items",
    "menu|new",
    "menu|popup",
    "menu|prepend",
    "menu|remove",
    "menu|remove_at",
    "menu|set_accelerator",
    "menu|set_as_app_menu",
    "menu|set_as_help_menu_for_nsapp",
    "menu|set_as_window_menu",
    "menu|set_as_windows_menu_for_nsapp",
    "menu|set_checked",
    "menu|set_enabled",
    "menu|set_icon",
    "menu|set_text",
    "menu|text",
    "notification|cancel",
    "notification|cancel_all",
    "notification|create_channel",
    "notification|delete_channel",
    "notification|get_active",
    "notification|get_pending",
    "notification|is_permission_granted",
    "notification|list_channels",
    "notification|notify",
    "notification|permission_state",
    "notification|register_action_types",
    "notification|register_listener",
    "notification|remove_active",
    "notification|remove_all_active",
    "notification|remove_listener",
    "notification|request_permission",
    "notification|show",
    "opener|open_url",
    "path|basename",
    "path|dirname",
    "path|extname",
    "path|is_absolute",
    "path|join",
    "path|normalize",
    "path|resolve",
    "path|resolve_directory",
    "resources|close",
    "tray|get_by_id",
    "tray|new",
    "tray|remove_by_id",
    "tray|set_icon",
    "tray|set_icon_as_template",
    "tray|set_icon_with_as_template",
    "tray|set_menu",
    "tray|set_show_menu_on_left_click",
    "tray|set_temp_dir_path",
    "tray|set_title",
    "tray|set_tooltip",
    "tray|set_visible",
    "webview|get_all_webviews",
    "webview|internal_toggle_devtools",
    "webview|webview_position",
    "webview|webview_size",
    "window|activity_name",
    "window|available_monitors",
    "window|current_monitor",
    "window|cursor_position",
    "window|get_all_windows",
    "window|hide",
    "window|inner_position",
    "window|inner_size",
    "window|internal_toggle_maximize",
    "window|is_always_on_top",
    "window|is_closable",
    "window|is_decorated",
    "window|is_enabled",
    "window|is_focused",
    "window|is_fullscreen",
    "window|is_maximizable",
    "window|is_maximized",
    "window|is_minimizable",
    "window|is_minimized",
    "window|is_resizable",
    "window|is_visible",
    "window|minimize",
    "window|monitor_from_point",
    "window|outer_position",
    "window|outer_size",
    "window|primary_monitor",
    "window|scale_factor",
    "window|scene_identifier",
    "window|set_focus",
    "window|show",
    "window|start_dragging",
    "window|theme",
    "window|title",
    "window|unminimize",
};

// The comparison is by bytes, so a scheme in capitals matches none of these.
constexpr std::string_view kOpenerScope[] = {"mailto:*", "tel:*", "http://*", "https://*"};

// A pattern of the opener's scope: text, or text followed by "*" for any rest.
bool matches(std::string_view pattern, std::string_view text) {
  if (pattern.ends_with('*')) return text.starts_with(pattern.substr(0, pattern.size() - 1));
  return text == pattern;
}

}  // namespace

// The search relies on calls being in byte order: an entry put in the wrong place may not be
// found, and its call would be refused. In that order "_" comes before the small letters, which is
// why "menu|set_as_window_menu" stands before "menu|set_as_windows_menu_for_nsapp".
bool Capability::allows(std::string_view call) const { return std::binary_search(calls.begin(), calls.end(), call); }

// One matching pattern is enough; an empty scope opens nothing.
bool Capability::mayOpen(std::string_view url) const {
  return std::any_of(openerScope.begin(), openerScope.end(), [&](std::string_view p) { return matches(p, url); });
}

// The pointer leads into the capabilities vector, so it holds only while the context stays alive
// and the vector unchanged. With two entries for one window, the first counts.
const Capability* AppContext::capabilityOf(std::string_view window) const {
  for (const auto& c : capabilities)
    if (c.window == window) return &c;
  return nullptr;
}

// Names and window settings are owned strings, while the policy, call tables, icon and assets only
// refer to constants. Moving the context, as run_app does from the thread that built it, therefore
// leaves those references good.
AppContext build_app_context() {
  AppContext c;
  c.productName = "Tormel VPN";
  // The same constant is what service_status reports as appVersion, so the two agree.
  c.version = std::string(APP_VERSION);
  c.identifier = "com.tormelvpn.desktop";
  c.packageDescription = "Tormel";
  c.packageName = "tormel-desktop";
  c.windows.push_back(WindowConfig{
      .label = "main",
      .url = "index.html",
      .title = "Tormel VPN",
      .width = 440,
      .height = 760,
      .center = true,
      .resizable = false,
      .maximizable = false,
      .minimizable = true,
      .closable = true,
      .visible = true,
      .focus = true,
      .decorations = true,
      .overlayTitleBar = true,
      .hiddenTitle = true,
      .buttonsX = 14,
      .buttonsY = 16,
  });
  c.policy = CONTENT_SECURITY_POLICY;
  // The label has to equal that of the window above: under another name capabilityOf would return
  // nullptr for "main" and the page would lose its framework calls.
  c.capabilities.push_back(Capability{"main", kMainCalls, kOpenerScope});
  // Port 1420 of devUrl also stands in the connect-src list of CONTENT_SECURITY_POLICY, so a
  // change of port concerns both.
  c.bundle = BundleSettings{
      .devUrl = "http://localhost:1420/",
      .frontendDist = "../dist",
      .icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"},
      .externalBin = {"binaries/tormel-core"},
      .minimumSystemVersion = "10.13",
  };
  c.windowIcon = WINDOW_ICON_RGBA;
  c.assets = &WEB_ASSETS;
  return c;
}

}  // namespace tormel::desktop
