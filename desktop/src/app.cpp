/*
 * Starts the desktop program and reacts to its window and run events. run_app registers the
 * command handler and the hooks on a builder, has the application context built on a separate
 * thread, then builds and runs the application with it. A context that could not be built ends the
 * process with status 101, failures passed to fatal with 1.
 */
#include "app.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "commands.h"

namespace tormel::desktop {

namespace {

constexpr size_t kContextStack = 8 * 1024 * 1024;

// Shared by two threads without a lock: run_app reads the fields only after pthread_join.
struct ContextThread {
  std::optional<AppContext> context;
  bool panicked = false;

  static void* main(void* p) {
    auto* t = static_cast<ContextThread*>(p);
    pthread_setname_np(pthread_self(), "app-context");
    // An exception leaving a thread's start function would terminate the process, so it becomes a
    // flag.
    try {
      t->context = context_thread_main();
    } catch (...) {
      t->panicked = true;
    }
    return nullptr;
  }
};

[[noreturn]] void fatal(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::exit(1);
}

}  // namespace

AppContext context_thread_main() { return build_app_context(); }

Status setup_tray_icon(fw::Running& app, std::span<const uint8_t> png) {
  auto image = fw::decodePng(png);
  if (!image) return fail(image.error());
  auto tray = fw::TrayIconBuilder("tormel").icon(std::move(*image)).iconAsTemplate(true).tooltip("Tormel VPN").build(app);
  if (!tray) return fail(wrap(tray.error(), "icône de la barre des menus"));
  return ok();  // the handle goes; the icon stays registered under its id
}

Status setup_tray_icon(fw::Running& app) { return setup_tray_icon(app, TRAY_ICON_PNG); }

void hide_on_close_request(fw::Window& window, fw::WindowEvent& event) {
  if (event.kind != fw::WindowEvent::Kind::CloseRequested) return;
  // Comes before the hide, whose result is ignored: the window is kept even when hiding fails.
  event.preventClose();
  (void)window.hide();
  // Without a panel showing the tray icon, nothing could bring the window back or quit.
  if (event.app && !event.app->trayShown()) {
    std::fprintf(stderr, "tormel-desktop : aucun panneau n'affiche l'icône de la barre des menus : la fenêtre "
                         "fermée, le programme s'arrête (le service Tormel continue)\n");
    event.app->exit(0);
  }
}

// The three results are dropped so that one failing step does not hold up the next.
void on_run_event(fw::Running& app, fw::RunEvent event) {
  if (event != fw::RunEvent::Reopen) return;
  fw::Window* w = app.window("main");
  if (!w) return;
  (void)w->show();
  (void)w->unminimize();
  (void)w->setFocus();
}

void run_app() {
  fw::Builder builder;
  builder.plugin(fw::Facility::Notification).plugin(fw::Facility::Opener).plugin(fw::Facility::Dialog);
  builder.invokeHandler([](fw::Invoke& call) { return dispatch_command(call); });
  builder.setup([](fw::Running& app) { return setup_tray_icon(app); });
  builder.onWindowEvent(hide_on_close_request);

  // Lives on this stack while the thread writes to it; the join below keeps that valid.
  ContextThread t;
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, kContextStack) != 0 ||
      pthread_create(&thread, &attr, &ContextThread::main, &t) != 0)
    fatal("unable to create thread with 8MiB stack");
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (t.panicked || !t.context) {
    std::fprintf(stderr, "tormel-desktop : le contexte généré a échoué pendant sa création\n");
    std::exit(101);
  }

  auto app = builder.build(std::move(*t.context));
  if (!app) fatal("erreur au démarrage de Tormel : " + app.error().text());
  int status = (*app)->run(on_run_event);
  // std::exit does not destroy local objects, so the application has to be released by hand first.
  app->reset();  // removes what the tray icons left in the temporary folder
  std::exit(status);
}

}  // namespace tormel::desktop
