#pragma once
// The program's start-up and its three hooks: the tray icon, closing hides (or quits when no panel
// shows the tray icon), a new launch reopens.
#include "app_config.h"
#include "framework/app.h"

namespace tormel::desktop {

// Builds and runs the application; never returns.
[[noreturn]] void run_app();

// The body of the thread that builds the application context.
AppContext context_thread_main();

// The tray icon "tormel" from the embedded image; an image that does not decode is an error.
Status setup_tray_icon(fw::Running& app);
Status setup_tray_icon(fw::Running& app, std::span<const uint8_t> png);

void hide_on_close_request(fw::Window& window, fw::WindowEvent& event);
void on_run_event(fw::Running& app, fw::RunEvent event);

}  // namespace tormel::desktop
