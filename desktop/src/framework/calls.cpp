// The framework calls this program provides. Every other call of the access table is answered by
// the host as not provided.
#include <libnotify/notify.h>

#include "framework/host.h"

namespace tormel::desktop::fw {

namespace {

// A missing argument and one of another type both give an empty string, so {"id": 5} reads like no
// id at all. Callers that need a value have to test for empty.
std::string text(const Invoke& call, std::string_view key) {
  const json::Value* v = call.args.find(key);
  return v && v->isString() ? v->asString() : std::string();
}

// Success carries no value, so the page receives JSON null. Resolved payloads are JSON text,
// whereas a rejection is passed as plain text.
void answer(const Invoke& call, const Status& st) {
  if (st)
    call.reply.resolve("null");
  else
    call.reply.reject(st.error().text());
}

void answerBool(const Invoke& call, bool b) { call.reply.resolve(b ? "true" : "false"); }

// {"width": a, "height": b} or {"x": a, "y": b}, physical pixels.
void answerPair(const Invoke& call, const char* first, const char* second, int a, int b) {
  json::Writer j;
  j.object([&] {
    j.field(first, a);
    j.field(second, b);
  });
  call.reply.resolve(j.take());
}

// GTK 3 measures in logical pixels and has whole-number scales. The size and position calls
// multiply by this factor: a view 800 wide at scale 2 is reported as 1600.
int scaleOf(WebWindow& w) { return gtk_widget_get_scale_factor(GTK_WIDGET(w.gtk())); }

// ---- window (sizes and positions in physical pixels)

void windowShow(Host&, WebWindow& w, Invoke& c) { answer(c, w.show()); }
void windowHide(Host&, WebWindow& w, Invoke& c) { answer(c, w.hide()); }
void windowMinimize(Host&, WebWindow& w, Invoke& c) { answer(c, w.minimize()); }
void windowUnminimize(Host&, WebWindow& w, Invoke& c) { answer(c, w.unminimize()); }
void windowSetFocus(Host&, WebWindow& w, Invoke& c) { answer(c, w.setFocus()); }
void windowStartDragging(Host&, WebWindow& w, Invoke& c) { answer(c, w.startDragging()); }
void windowIsFocused(Host&, WebWindow& w, Invoke& c) { answerBool(c, gtk_window_is_active(w.gtk())); }
void windowIsVisible(Host&, WebWindow& w, Invoke& c) { answerBool(c, gtk_widget_get_visible(GTK_WIDGET(w.gtk()))); }
// This and the similar calls below test one bit of the GDK window state; a nonzero result becomes
// true.
void windowIsMinimized(Host&, WebWindow& w, Invoke& c) { answerBool(c, w.state() & GDK_WINDOW_STATE_ICONIFIED); }
void windowIsMaximized(Host&, WebWindow& w, Invoke& c) { answerBool(c, w.state() & GDK_WINDOW_STATE_MAXIMIZED); }
void windowIsFullscreen(Host&, WebWindow& w, Invoke& c) { answerBool(c, w.state() & GDK_WINDOW_STATE_FULLSCREEN); }
void windowIsAlwaysOnTop(Host&, WebWindow& w, Invoke& c) { answerBool(c, w.state() & GDK_WINDOW_STATE_ABOVE); }
void windowIsResizable(Host&, WebWindow& w, Invoke& c) { answerBool(c, gtk_window_get_resizable(w.gtk())); }
// This answer and the next come from the window's configuration, not from GTK, so they do not
// follow a change made at run time.
void windowIsMaximizable(Host&, WebWindow& w, Invoke& c) { answerBool(c, w.config().maximizable); }
void windowIsMinimizable(Host&, WebWindow& w, Invoke& c) { answerBool(c, w.config().minimizable); }
void windowIsClosable(Host&, WebWindow& w, Invoke& c) { answerBool(c, gtk_window_get_deletable(w.gtk())); }
void windowIsDecorated(Host&, WebWindow& w, Invoke& c) { answerBool(c, gtk_window_get_decorated(w.gtk())); }
void windowIsEnabled(Host&, WebWindow& w, Invoke& c) { answerBool(c, gtk_widget_get_sensitive(GTK_WIDGET(w.gtk()))); }
void windowScaleFactor(Host&, WebWindow& w, Invoke& c) { c.reply.resolve(std::to_string(scaleOf(w))); }
void windowTitle(Host&, WebWindow& w, Invoke& c) {
  // GTK returns null for a window without a title, and a std::string must not be built from null.
  // Encoding adds the quotes and escapes that make the title valid JSON.
  const char* title = gtk_window_get_title(w.gtk());
  c.reply.resolve(json::encode(std::string(title ? title : "")));
}

// Measures the web view rather than the GTK window, so anything the window places around the page
// is left out.
void windowInnerSize(Host&, WebWindow& w, Invoke& c) {
  GtkWidget* view = GTK_WIDGET(w.view());
  int k = scaleOf(w);
  answerPair(c, "width", "height", gtk_widget_get_allocated_width(view) * k, gtk_widget_get_allocated_height(view) * k);
}

void windowInnerPosition(Host&, WebWindow& w, Invoke& c) {
  // The GDK window exists only once the widget has been realized. Before that there is no position
  // to read, and the call is rejected.
  GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w.gtk()));
  if (!g) return c.reply.reject("fenêtre non affichée");
  int x = 0, y = 0;
  gdk_window_get_origin(g, &x, &y);
  answerPair(c, "x", "y", x * scaleOf(w), y * scaleOf(w));
}

// The window with its frame.
template <bool Size>
void windowOuter(Host&, WebWindow& w, Invoke& c) {
  // One body serves both outer calls, with the template argument choosing the pair to report. Each
  // instance has the plain handler signature, so it fits in the call table.
  GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w.gtk()));
  if (!g) return c.reply.reject("fenêtre non affichée");
  GdkRectangle r;
  // Unlike the inner calls, this rectangle includes the frame drawn by the window manager, in
  // logical pixels.
  gdk_window_get_frame_extents(g, &r);
  int k = scaleOf(w);
  if (Size)
    answerPair(c, "width", "height", r.width * k, r.height * k);
  else
    answerPair(c, "x", "y", r.x * k, r.y * k);
}

// The labels come from the configuration, in its order, not from a list of open windows.
void windowGetAll(Host& h, WebWindow&, Invoke& c) {
  std::vector<std::string> labels;
  for (const auto& cfg : h.context().windows) labels.push_back(cfg.label);
  c.reply.resolve(json::encode(labels));
}

void windowTheme(Host&, WebWindow&, Invoke& c) {
  // Has to be a gboolean, because g_object_get writes an int-sized value through the pointer. It
  // stays FALSE if nothing is written.
  gboolean dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  // Reports the preference for a dark variant, not the look of the theme: a theme that is dark by
  // itself still gives "light" when the preference is off. The inner quotes make the payload a
  // JSON string.
  c.reply.resolve(dark ? "\"dark\"" : "\"light\"");
}

// ---- tray

Tray* trayOf(Host& h, const Invoke& c) { return h.tray(text(c, "id")); }

// An unknown id is an ordinary false here, whereas the calls that change an icon reject it.
void trayGetById(Host& h, WebWindow&, Invoke& c) { answerBool(c, trayOf(h, c) != nullptr); }

void traySetMenu(Host& h, WebWindow&, Invoke& c) {
  Tray* t = trayOf(h, c);
  if (!t) return c.reply.reject("icône inconnue : " + text(c, "id"));
  const json::Value* items = c.args.find("items");
  auto menu = parseMenu(items ? *items : json::Value());
  // The whole menu is parsed before the icon is touched, so a malformed one leaves the present
  // menu in place.
  if (!menu) return c.reply.reject(menu.error().text());
  answer(c, t->setMenu(*menu));
}

void traySetTooltip(Host& h, WebWindow&, Invoke& c) {
  Tray* t = trayOf(h, c);
  if (!t) return c.reply.reject("icône inconnue : " + text(c, "id"));
  // A missing or non-string tooltip arrives as an empty text, which is passed on instead of being
  // rejected.
  t->setTooltip(text(c, "tooltip"));
  c.reply.resolve("null");
}

void traySetTitle(Host& h, WebWindow&, Invoke& c) {
  Tray* t = trayOf(h, c);
  if (!t) return c.reply.reject("icône inconnue : " + text(c, "id"));
  t->setTitle(text(c, "title"));
  c.reply.resolve("null");
}

void traySetVisible(Host& h, WebWindow&, Invoke& c) {
  Tray* t = trayOf(h, c);
  const json::Value* v = c.args.find("visible");
  if (!t) return c.reply.reject("icône inconnue : " + text(c, "id"));
  // Only a JSON boolean will do: 1 and "true" are rejected, and a missing value does not hide the
  // icon by default. The icon is checked first, so an unknown id is the error reported when both
  // are wrong.
  if (!v || !v->isBool()) return c.reply.reject("visible : booléen attendu");
  t->setVisible(v->asBool());
  c.reply.resolve("null");
}

// ---- notification (the desktop has no permission to ask for)

void notificationGranted(Host&, WebWindow&, Invoke& c) { c.reply.resolve("true"); }
// Answers the JSON string "granted", while the query above answers a boolean; both are constant.
void notificationRequest(Host&, WebWindow&, Invoke& c) { c.reply.resolve("\"granted\""); }

void notificationNotify(Host&, WebWindow&, Invoke& c) {
  std::string title = text(c, "title"), body = text(c, "body");
  if (title.empty()) return c.reply.reject("notification sans titre");
  // A null body means a notification with a title only, which is how an absent or empty body is
  // passed.
  NotifyNotification* n = notify_notification_new(title.c_str(), body.empty() ? nullptr : body.c_str(), nullptr);
  GError* err = nullptr;
  bool shown = notify_notification_show(n, &err);
  // Releases this function's reference on success and failure alike; a notification already sent
  // stays on screen.
  g_object_unref(n);
  if (shown) return c.reply.resolve("null");
  // The message belongs to the error, so it is copied before the error is freed. The "?" covers a
  // failure that set no error.
  std::string why = err ? err->message : "?";
  g_clear_error(&err);
  c.reply.reject("notification impossible : " + why);
}

// ---- dialog: the save dialog answers the chosen path, or null when cancelled

void onSaveResponse(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Takes over the heap copy of the reply made by dialogSave. It is freed below after answering,
  // so this handler must run only once for a dialog.
  auto* reply = static_cast<Reply*>(data);
  if (response == GTK_RESPONSE_ACCEPT) {
    char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    // An accepted choice may still have no local path; GTK then returns null and the page sees the
    // same answer as for a cancelled dialog.
    reply->resolve(path ? json::encode(std::string(path)) : "null");
    g_free(path);
  } else {
    reply->resolve("null");
  }
  delete reply;
  // Drops the reference obtained at creation. GTK does not own a native dialog, so without this it
  // would leak.
  g_object_unref(dialog);
}

// Returns before the user has chosen. The answer comes later from onSaveResponse, and nothing here
// blocks the main loop.
void dialogSave(Host&, WebWindow& w, Invoke& c) {
  GtkFileChooserNative* d =
      gtk_file_chooser_native_new(nullptr, w.gtk(), GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(d);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  std::string def = text(c, "defaultPath");
  const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  // A slash splits the suggestion: "/tmp/logs/a.txt" opens "/tmp/logs" with the name "a.txt". A
  // bare "a.txt" keeps its name and starts in the downloads folder.
  if (def.find('/') != std::string::npos) {
    char* dir = g_path_get_dirname(def.c_str());
    char* name = g_path_get_basename(def.c_str());
    // Folder and name are set apart because a file to be saved need not exist yet.
    gtk_file_chooser_set_current_folder(chooser, dir);
    gtk_file_chooser_set_current_name(chooser, name);
    g_free(dir);
    g_free(name);
  } else {
    // The downloads folder may be unknown, and then GTK picks the starting folder. The string
    // belongs to GLib and is not freed here.
    if (downloads) gtk_file_chooser_set_current_folder(chooser, downloads);
    if (!def.empty()) gtk_file_chooser_set_current_name(chooser, def.c_str());
  }
  if (const json::Value* filters = c.args.find("filters"); filters && filters->isArray()) {
    for (const auto& f : filters->items()) {
      const json::Value* name = f.find("name");
      const json::Value* exts = f.find("extensions");
      // An entry without a list of extensions is skipped before a filter is created, so nothing
      // has to be released.
      if (!exts || !exts->isArray()) continue;
      GtkFileFilter* filter = gtk_file_filter_new();
      if (name && name->isString()) gtk_file_filter_set_name(filter, name->asString().c_str());
      // Extensions come without a dot: "txt" becomes the pattern "*.txt". Items that are not
      // strings are passed over.
      for (const auto& e : exts->items())
        if (e.isString()) gtk_file_filter_add_pattern(filter, ("*." + e.asString()).c_str());
      // The chooser takes over the new filter's floating reference, so there is no unref.
      gtk_file_chooser_add_filter(chooser, filter);
    }
  }
  // The copy shares its answer with the call's own reply and keeps it open after the call is gone;
  // otherwise the page would get a refusal while the dialog is still showing. It is connected
  // before the dialog is shown, so no response can be missed.
  g_signal_connect(d, "response", G_CALLBACK(onSaveResponse), new Reply(c.reply));
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(d), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
}

// ---- opener: only the addresses of the window's scope, in the default application

void openerOpenUrl(Host& h, WebWindow& w, Invoke& c) {
  std::string url = text(c, "url");
  const Capability* cap = h.context().capabilityOf(w.label());
  // The access table admits the call by name only, so the address itself is tested here against
  // the same window's scope. An empty address or a window without a capability is refused.
  if (url.empty() || !cap || !cap->mayOpen(url)) return c.reply.reject("adresse refusée : " + url);
  GError* err = nullptr;
  // Ties the launch to the display that shows this window. The context is ours and is released
  // once the launch has been attempted.
  GdkAppLaunchContext* launch = gdk_display_get_app_launch_context(gtk_widget_get_display(GTK_WIDGET(w.gtk())));
  bool opened = g_app_info_launch_default_for_uri(url.c_str(), G_APP_LAUNCH_CONTEXT(launch), &err);
  g_object_unref(launch);
  if (opened) return c.reply.resolve("null");
  std::string why = err ? err->message : "?";
  g_clear_error(&err);
  c.reply.reject("ouverture impossible : " + why);
}

// ---- application

void appName(Host& h, WebWindow&, Invoke& c) { c.reply.resolve(json::encode(h.context().productName)); }
void appVersion(Host& h, WebWindow&, Invoke& c) { c.reply.resolve(json::encode(h.context().version)); }
void appIdentifier(Host& h, WebWindow&, Invoke& c) { c.reply.resolve(json::encode(h.context().identifier)); }

// Maps names to handlers; two notification names share one. An entry here does not grant access,
// as the window's table must also allow the name. The lookup reads from top to bottom, so the
// alphabetical order is for readers only.
constexpr std::pair<std::string_view, CallFn> kCalls[] = {
    {"application|identifier", appIdentifier},
    {"application|name", appName},
    {"application|version", appVersion},
    {"dialog|save", dialogSave},
    {"notification|is_permission_granted", notificationGranted},
    {"notification|notify", notificationNotify},
    {"notification|request_permission", notificationRequest},
    {"notification|show", notificationNotify},
    {"opener|open_url", openerOpenUrl},
    {"tray|get_by_id", trayGetById},
    {"tray|set_menu", traySetMenu},
    {"tray|set_title", traySetTitle},
    {"tray|set_tooltip", traySetTooltip},
    {"tray|set_visible", traySetVisible},
    {"window|get_all_windows", windowGetAll},
    {"window|hide", windowHide},
    {"window|inner_position", windowInnerPosition},
    {"window|inner_size", windowInnerSize},
    {"window|is_always_on_top", windowIsAlwaysOnTop},
    {"window|is_closable", windowIsClosable},
    {"window|is_decorated", windowIsDecorated},
    {"window|is_enabled", windowIsEnabled},
    {"window|is_focused", windowIsFocused},
    {"window|is_fullscreen", windowIsFullscreen},
    {"window|is_maximizable", windowIsMaximizable},
    {"window|is_maximized", windowIsMaximized},
    {"window|is_minimizable", windowIsMinimizable},
    {"window|is_minimized", windowIsMinimized},
    {"window|is_resizable", windowIsResizable},
    {"window|is_visible", windowIsVisible},
    {"window|minimize", windowMinimize},
    {"window|outer_position", windowOuter<false>},
    {"window|outer_size", windowOuter<true>},
    {"window|scale_factor", windowScaleFactor},
    {"window|set_focus", windowSetFocus},
    {"window|show", windowShow},
    {"window|start_dragging", windowStartDragging},
    {"window|theme", windowTheme},
    {"window|title", windowTitle},
    {"window|unminimize", windowUnminimize},
};

}  // namespace

// Compares whole names, case included. A null result means that there is no handler, and the
// caller must test for it before calling.
CallFn findCall(std::string_view cmd) {
  for (const auto& [name, fn] : kCalls)
    if (name == cmd) return fn;
  return nullptr;
}

}  // namespace tormel::desktop::fw
