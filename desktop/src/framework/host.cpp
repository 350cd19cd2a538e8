/*
 * Runs the GTK application around the embedded interface. A Builder collects the parts, build()
 * checks what the program needs and makes the Host, and run() drives the main loop until exit()
 * quits it. The startup signal creates the web context, then the windows, then runs the setup
 * step, and only then reports Ready. A page's call enters at pageCall, where admitCall decides
 * whether it goes on to the framework's own calls.
 */
#include "framework/host.h"

#include <glib-unix.h>
#include <libnotify/notify.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "framework/access.h"

namespace tormel::desktop::fw {

namespace {

[[noreturn]] void fatalStart(const std::string& why) {
  std::fprintf(stderr, "erreur au démarrage de Tormel : %s\n", why.c_str());
  std::exit(1);
}

// Serves the embedded files on the program's scheme, HTML pages under the content security policy.
void serveScheme(WebKitURISchemeRequest* request, gpointer self) {
  const AppContext& ctx = static_cast<Host*>(self)->context();
  const char* path = webkit_uri_scheme_request_get_path(request);
  // A null or empty path is served as "/".
  auto file = serveAsset(*ctx.assets, ctx.policy, path && *path ? path : "/");
  if (!file) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, file.error().text().c_str());
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  // The stream is read after this function has returned, so the body moves to the heap and is
  // deleted with the last reference to the bytes.
  auto* body = new std::string(std::move(file->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(response, std::string(file->contentType).c_str());
  if (file->policy) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", file->policy->c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

Builder& Builder::plugin(Facility f) {
  parts_.facilities.push_back(f);
  return *this;
}
Builder& Builder::invokeHandler(std::function<bool(Invoke&)> handler) {
  parts_.invokeHandler = std::move(handler);
  return *this;
}
Builder& Builder::setup(std::function<Status(Running&)> step) {
  parts_.setup = std::move(step);
  return *this;
}
// Hooks add up and run in the order given, while invokeHandler and setup keep only the last
// function they were handed.
Builder& Builder::onWindowEvent(std::function<void(Window&, WindowEvent&)> hook) {
  parts_.windowHooks.push_back(std::move(hook));
  return *this;
}

// Each check returns an error instead of ending the process, which is why gtk_init_check is used
// and not gtk_init. Notifications are initialised only when that facility was registered. The
// parts are moved into the Host, so a Builder serves for one successful build.
Result<std::unique_ptr<App>> Builder::build(AppContext context) {
  if (!context.assets) return fail(std::string("aucun fichier d'interface embarqué"));
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    return fail(std::string("impossible d'ouvrir l'affichage") + (display ? std::string(" ") + display : std::string()));
  }
  if (std::find(parts_.facilities.begin(), parts_.facilities.end(), Facility::Notification) != parts_.facilities.end() &&
      !notify_init(context.productName.c_str()))
    return fail(std::string("notifications indisponibles"));
  return std::unique_ptr<App>(new Host(std::move(context), std::move(parts_)));
}

Result<TrayHandle> TrayIconBuilder::build(Running& app) { return app.addTray(*this); }

Host::Host(AppContext context, Builder::Parts parts) : context_(std::move(context)), parts_(std::move(parts)) {
  app_ = gtk_application_new(context_.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(app_, "startup", G_CALLBACK(onStartup), this);
  g_signal_connect(app_, "activate", G_CALLBACK(onActivate), this);
}

Host::~Host() {
  // Trays hold a reference to this Host, and windows also use the web context, so both go before
  // the context and the application are released.
  trays_.clear();
  windows_.clear();
  // Still null when startup never ran, as in a second copy that merely passes its activation to
  // the first.
  if (web_) g_object_unref(web_);
  g_object_unref(app_);
}

int Host::run(std::function<void(Running&, RunEvent)> onEvent) {
  onEvent_ = std::move(onEvent);
  running_ = true;
  // SIGTERM and SIGINT end the program as quitting does, so that what the tray left goes too.
  guint term = g_unix_signal_add(SIGTERM, &Host::onSignal, this);
  guint interrupt = g_unix_signal_add(SIGINT, &Host::onSignal, this);
  int status = g_application_run(G_APPLICATION(app_), 0, nullptr);
  g_source_remove(term);
  g_source_remove(interrupt);
  // Cleared before the Exit event, so an exit() called from that callback ends the process at
  // once.
  running_ = false;
  if (onEvent_) onEvent_(*this, RunEvent::Exit);
  // A failure status from GLib wins; otherwise the code given to exit() is returned, so exit(3)
  // after a normal run gives 3.
  return status != 0 ? status : exitCode_;
}

void Host::onStartup(GApplication*, gpointer self) { static_cast<Host*>(self)->startup(); }

// GLib calls this from the main loop, not inside the signal handler, so exit() may run callbacks
// here. The source is kept because run() removes both ids itself once the loop ends.
gboolean Host::onSignal(gpointer self) {
  static_cast<Host*>(self)->exit(0);
  return G_SOURCE_CONTINUE;
}

void Host::startup() {
  // The program keeps running while its windows are hidden.
  g_application_hold(G_APPLICATION(app_));
  std::string data = std::string(g_get_user_data_dir()) + "/" + context_.identifier;
  std::string cache = std::string(g_get_user_cache_dir()) + "/" + context_.identifier;
  WebKitWebsiteDataManager* store = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  web_ = webkit_web_context_new_with_website_data_manager(store);
  g_object_unref(store);
  // Registered before any window is created on this context, so that the first page load can
  // already be served.
  webkit_web_context_register_uri_scheme(web_, "tormel", serveScheme, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_);
  webkit_security_manager_register_uri_scheme_as_secure(security, "tormel");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "tormel");

  for (const auto& w : context_.windows) {
    windows_.push_back(std::make_unique<WebWindow>(*this, w, web_));
    gtk_application_add_window(app_, windows_.back()->gtk());
  }
  // The windows exist by now, so the setup step can find them by label. Its failure ends the
  // process before Ready is reported.
  if (parts_.setup) {
    if (auto st = parts_.setup(*this); !st) fatalStart(st.error().text());
  }
  if (onEvent_) onEvent_(*this, RunEvent::Ready);
}

void Host::onActivate(GApplication*, gpointer self) {
  auto* h = static_cast<Host*>(self);
  // The first activation is the launch itself; each later one is a launch of a second copy.
  if (!h->activated_) {
    h->activated_ = true;
    return;
  }
  if (h->onEvent_) h->onEvent_(*h, RunEvent::Reopen);
}

// While the loop runs this returns to its caller: the code is stored, ExitRequested is reported,
// and run() hands the code back after the loop stops. Outside the loop the process ends here
// without any event.
void Host::exit(int code) {
  exitCode_ = code;
  if (!running_) std::exit(code);
  if (onEvent_) onEvent_(*this, RunEvent::ExitRequested);
  g_application_quit(G_APPLICATION(app_));
}

WebWindow* Host::webWindow(std::string_view label) const {
  for (const auto& w : windows_)
    if (w->label() == label) return w.get();
  return nullptr;
}

Window* Host::window(std::string_view label) { return webWindow(label); }

Tray* Host::tray(const std::string& id) {
  // Looked up with find, since operator[] would add a null entry that trayShown would then
  // dereference.
  auto it = trays_.find(id);
  return it == trays_.end() ? nullptr : it->second.get();
}

Result<TrayHandle> Host::addTray(const TrayIconBuilder& icon) {
  if (trays_.contains(icon.id())) return fail("l'icône " + icon.id() + " existe déjà");
  auto tray = Tray::create(*this, icon.id(), icon.image(), icon.isTemplate(), icon.tooltipText());
  if (!tray) return fail(tray.error());
  // Stored only once created, so a failed icon leaves its id free for another try.
  trays_[icon.id()] = std::move(*tray);
  return TrayHandle{icon.id()};
}

bool Host::trayShown() {
  return std::any_of(trays_.begin(), trays_.end(), [](const auto& t) { return t.second->shown(); });
}

bool Host::hasFacility(Facility f) const {
  return std::find(parts_.facilities.begin(), parts_.facilities.end(), f) != parts_.facilities.end();
}

void Host::pageCall(WebWindow& window, Invoke call) {
  // The application and the window label are filled in by the host before admitCall reads them, so
  // the label is that of the window the call came through.
  call.app = this;
  call.window = window.label();
  if (admitCall(call, parts_.invokeHandler, context_.capabilityOf(window.label()))) frameworkCall(window, call);
}

void Host::frameworkCall(WebWindow& window, Invoke& call) {
  // "dialog|open" gives "dialog"; without a bar, find returns npos and the whole command is taken.
  // Facilities other than the three below need no registration and depend on findCall alone.
  std::string_view facility = std::string_view(call.cmd).substr(0, call.cmd.find('|'));
  bool registered = (facility != "notification" || hasFacility(Facility::Notification)) &&
                    (facility != "opener" || hasFacility(Facility::Opener)) &&
                    (facility != "dialog" || hasFacility(Facility::Dialog));
  CallFn fn = registered ? findCall(call.cmd) : nullptr;
  // An unregistered facility and an unknown call get the same rejection, so the page is answered
  // either way.
  if (!fn) {
    call.reply.reject(notImplemented(call.cmd));
    return;
  }
  fn(*this, window, call);
}

void Host::windowEvent(WebWindow& window, WindowEvent& event) {
  event.app = this;
  // The hooks share one event object, so a change made by one is seen by the next.
  for (auto& hook : parts_.windowHooks) hook(window, event);
}

void Host::menuClicked(const std::string& itemId) {
  // For item "m2" the message holds event "menu" and id "m2".
  json::Writer w;
  w.object([&] {
    w.field("event", "menu");
    w.field("id", itemId);
  });
  for (auto& win : windows_) win->emit(w.text());
}

}  // namespace tormel::desktop::fw
