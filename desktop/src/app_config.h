#pragma once
// The compiled-in application configuration: identity, window "main", content security policy, the
// framework calls the page may make, bundle settings and the embedded files.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "web_assets.h"

namespace tormel::desktop {

inline constexpr std::string_view APP_VERSION = "1.0.0";

// Exactly 205 characters; the script hashes are added when a page is served.
inline constexpr std::string_view CONTENT_SECURITY_POLICY =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'self' ipc: http://ipc.localhost http://127.0.0.1:47321 http://localhost:47321 ws://localhost:1420";

struct WindowConfig {
  std::string label;
  std::string url;  // a file of the embedded interface
  std::string title;
  int width = 0, height = 0;  // inner size, logical pixels
  bool center = false;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool visible = true, focus = true, decorations = true;
  // macOS title bar: the page runs under a transparent bar, title hidden, buttons placed at (x, y).
  bool overlayTitleBar = false, hiddenTitle = false;
  int buttonsX = 0, buttonsY = 0;
};

// The framework calls ("facility|call") one window's page may make. The program's own commands need
// no entry.
struct Capability {
  std::string_view window;
  std::span<const std::string_view> calls;  // sorted
  std::span<const std::string_view> openerScope;  // "mailto:*"...: URLs the opener may open

  bool allows(std::string_view call) const;
  bool mayOpen(std::string_view url) const;
};

struct BundleSettings {
  std::string devUrl;
  std::string frontendDist;
  std::vector<std::string> icons;
  std::vector<std::string> externalBin;
  std::string minimumSystemVersion;
};

struct AppContext {
  std::string productName, version, identifier;
  std::string packageDescription, packageName;
  std::vector<WindowConfig> windows;
  std::string_view policy;
  std::vector<Capability> capabilities;
  BundleSettings bundle;
  std::span<const uint8_t> windowIcon;  // 32 x 32 RGBA
  const WebAssets* assets = nullptr;

  // The capability of a window, or nullptr: a window without one may call nothing of the framework.
  const Capability* capabilityOf(std::string_view window) const;
};

AppContext build_app_context();

// The embedded images (generated from desktop/icons).
extern const std::span<const uint8_t> TRAY_ICON_PNG;
extern const std::span<const uint8_t> WINDOW_ICON_RGBA;

}  // namespace tormel::desktop
