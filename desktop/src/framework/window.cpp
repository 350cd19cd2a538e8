/*
 * Puts one WebKit view inside one top-level GTK window and carries traffic between the page in it
 * and the Host. A page message enters through onMessage, is checked and parsed, and goes to
 * host_.pageCall with a reply object that settles the page's call; emit goes the other way by
 * running script in the page. GTK and WebKit signals receive the WebWindow itself as user data, so
 * it must stay at one address while its widgets can still fire. The other callbacks report focus,
 * state and close requests, or limit navigation, dialogs and menu entries.
 */
#include <string_view>

#include "framework/host.h"

namespace tormel::desktop::fw {

namespace {

constexpr std::string_view kOrigin = "tormel://localhost/";

bool ownPage(const char* uri) { return uri && std::string_view(uri).starts_with(kOrigin); }

// What a text field's or a selection's menu keeps: the clipboard and selecting.
bool clipboardAction(WebKitContextMenuAction a) {
  switch (a) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
      return true;
    default:
      return false;
  }
}

// Answers one page call on the main loop, then lets go of WebKit's reply.
class PageReply final : public ReplySink {
 public:
  // Takes its own reference on both objects, because WebKit's are only sure to last for the signal
  // handler while the answer may come later.
  PageReply(WebKitScriptMessageReply* reply, JSCContext* js)
      : reply_(webkit_script_message_reply_ref(reply)), js_(JSC_CONTEXT(g_object_ref(js))) {}
  ~PageReply() override {
    if (reply_) webkit_script_message_reply_unref(reply_);
    if (js_) g_object_unref(js_);
  }

  // Moves both references into a heap job and clears the members, so the destructor does not
  // release them a second time. Call it at most once, since the first call gives the references
  // away. If it is not called, the destructor drops them.
  void deliver(bool ok, std::string payload) override {
    auto* job = new Job{reply_, js_, ok, std::move(payload)};
    reply_ = nullptr;
    js_ = nullptr;
    // The null context means the default main loop. GLib runs the job at once if this thread can
    // own that context, otherwise it queues the job there, so deliver can be called from another
    // thread.
    g_main_context_invoke(nullptr, &Job::run, job);
  }

 private:
  struct Job {
    WebKitScriptMessageReply* reply;
    JSCContext* js;
    bool ok;
    std::string payload;

    static gboolean run(gpointer p) {
      auto* j = static_cast<Job*>(p);
      if (j->ok) {
        // A successful payload must be JSON text, while a failed one is passed on as a plain
        // message. Text that does not parse still answers the page, with an error, so its call
        // does not stay pending.
        if (JSCValue* v = jsc_value_new_from_json(j->js, j->payload.c_str())) {
          webkit_script_message_reply_return_value(j->reply, v);
          g_object_unref(v);
        } else {
          webkit_script_message_reply_return_error_message(j->reply, "réponse illisible");
        }
      } else {
        webkit_script_message_reply_return_error_message(j->reply, j->payload.c_str());
      }
      webkit_script_message_reply_unref(j->reply);
      g_object_unref(j->js);
      delete j;
      return G_SOURCE_REMOVE;
    }
  };

  WebKitScriptMessageReply* reply_;
  JSCContext* js_;
};

}  // namespace

WebWindow::WebWindow(Host& host, const WindowConfig& config, WebKitWebContext* context)
    : host_(host), config_(config) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "tormel", nullptr);
  // The part after "::" must equal the name registered just above, or the page's messages do not
  // reach onMessage.
  g_signal_connect(content, "script-message-with-reply-received::tormel", G_CALLBACK(onMessage), this);
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                       nullptr));
  // The view holds its own reference to the manager, so the one from creation can go.
  g_object_unref(content);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(onPolicy), this);
  g_signal_connect(view_, "script-dialog", G_CALLBACK(onScriptDialog), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(onContextMenu), this);
  // One small page with light animations: drawing it in software spares the GL stack, about 70 MB
  // with a software GL (measured under Xvfb).
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view_),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = gtk();
  gtk_window_set_title(w, config_.title.c_str());
  gtk_window_set_resizable(w, config_.resizable);
  gtk_window_set_decorated(w, config_.decorations);
  gtk_window_set_deletable(w, config_.closable);
  if (config_.center) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  const auto& icon = host_.context().windowIcon;
  // The icon must be 32 by 32 RGBA, 4096 bytes with 128 to a row; with another size the window
  // gets no icon here. The pixbuf borrows these bytes without copying them, so windowIcon has to
  // outlive its use.
  if (icon.size() == 32 * 32 * 4) {
    GdkPixbuf* pb = gdk_pixbuf_new_from_data(icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4, nullptr, nullptr);
    gtk_window_set_icon(w, pb);
    g_object_unref(pb);
  }
  // The size is asked of the view, not the window, so the configured width and height describe the
  // page area. It is also a minimum: the user cannot shrink the view below it.
  gtk_widget_set_size_request(GTK_WIDGET(view_), config_.width, config_.height);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(onDelete), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(onFocus), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(onFocus), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(onState), this);

  webkit_web_view_load_uri(view_, (std::string(kOrigin) + config_.url).c_str());
  // The view is shown even if the window starts hidden, because gtk_widget_show does not reach
  // children and show() later touches only window_.
  gtk_widget_show(GTK_WIDGET(view_));
  if (config_.visible) {
    gtk_widget_show(window_);
    if (config_.focus) gtk_window_present(w);
  }
}

WebWindow::~WebWindow() {
  if (window_) gtk_widget_destroy(window_);
}

Status WebWindow::show() {
  gtk_widget_show(window_);
  return ok();
}

Status WebWindow::hide() {
  gtk_widget_hide(window_);
  return ok();
}

Status WebWindow::minimize() {
  gtk_window_iconify(gtk());
  return ok();
}

Status WebWindow::unminimize() {
  gtk_window_deiconify(gtk());
  return ok();
}

Status WebWindow::setFocus() {
  // gtk_window_present would also show a hidden window, so this check keeps a focus request from
  // making it appear.
  if (!gtk_widget_get_visible(window_)) return fail(std::string("fenêtre cachée"));
  gtk_window_present(gtk());
  return ok();
}

Status WebWindow::startDragging() {
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  if (!pointer) return fail(std::string("aucun pointeur"));
  gint x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  // The window manager takes over the move from here. It wants the pointer in root window
  // coordinates, as read above, and button 1, the one the user holds while dragging.
  gtk_window_begin_move_drag(gtk(), 1, x, y, GDK_CURRENT_TIME);
  return ok();
}

void WebWindow::emit(const std::string& messageJson) {
  // The message is pasted in as script source, so it must already be complete JSON. The guard
  // turns the call into a no-op on a page that has not set up __tormelHost yet.
  std::string script = "window.__tormelHost && window.__tormelHost.emit(" + messageJson + ")";
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

gboolean WebWindow::onDelete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  WindowEvent event{WindowEvent::Kind::CloseRequested};
  w->host_.windowEvent(*w, event);
  // The host receives the event by reference and can set closePrevented. TRUE then stops GTK's
  // default, which is to destroy the window.
  return event.closePrevented;
}

gboolean WebWindow::onFocus(GtkWidget*, GdkEventFocus* e, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  WindowEvent event{e->in ? WindowEvent::Kind::Focused : WindowEvent::Kind::Unfocused};
  w->host_.windowEvent(*w, event);
  return FALSE;
}

gboolean WebWindow::onState(GtkWidget*, GdkEventWindowState* e, gpointer self) {
  static_cast<WebWindow*>(self)->state_ = e->new_window_state;
  return FALSE;
}

gboolean WebWindow::onMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                              gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  Reply answer(std::make_shared<PageReply>(reply, jsc_value_get_context(value)));
  // Only the program's own page may call its host.
  if (!ownPage(webkit_web_view_get_uri(w->view_))) {
    answer.reject("appel refusé : page étrangère");
    return TRUE;
  }
  char* text = jsc_value_to_json(value, 0);
  auto message = json::parse(text ? text : "");
  g_free(text);
  // Both lookups give null when parsing failed or the message is not an object, so one test below
  // covers every malformed shape. {"cmd":"x"} passes and gets an empty args object, as does a null
  // args; {"cmd":"x","args":[1]} is rejected.
  const json::Value* cmd = message && message->isObject() ? message->find("cmd") : nullptr;
  const json::Value* args = message && message->isObject() ? message->find("args") : nullptr;
  if (!cmd || !cmd->isString() || (args && !args->isObject() && !args->isNull())) {
    answer.reject("message invalide : {cmd, args} attendu");
    return TRUE;
  }
  Invoke call{.cmd = cmd->asString(),
              .args = args && args->isObject() ? *args : json::Value::object({}),
              .window = {},
              .reply = answer};
  w->host_.pageCall(*w, std::move(call));
  return TRUE;
}

gboolean WebWindow::onPolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      // The window shows the program's own page only; other addresses open through the opener.
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitURIRequest* req = webkit_navigation_action_get_request(webkit_navigation_policy_decision_get_navigation_action(nav));
      if (ownPage(webkit_uri_request_get_uri(req)))
        webkit_policy_decision_use(decision);
      else
        webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      // Refused whatever the address, the program's own page included, so the page cannot open a
      // second view.
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

// The page shows messages through the framework's calls only: alert() does nothing, confirm() and
// prompt() answer as if cancelled, and leaving the page is never held up by a question.
gboolean WebWindow::onScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
  switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
      break;
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
      break;
    default:
      break;
  }
  return TRUE;
}

// No browser menu (back, forward, reload) on the page; text fields and selected text keep cut, copy
// and paste.
gboolean WebWindow::onContextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit,
                                  gpointer) {
  if (!webkit_hit_test_result_context_is_editable(hit) && !webkit_hit_test_result_context_is_selection(hit)) return TRUE;
  // Works on a copy of the list, because removing an item changes the menu's own list during the
  // walk.
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  bool previousKept = false;  // a separator only between two kept items
  for (GList* l = items; l; l = l->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(l->data);
    // For Cut, separator, Back, separator, Copy: Cut stays, the first separator follows a kept
    // item and stays, Back goes, the second separator follows a removed item and goes, Copy stays.
    bool keep = webkit_context_menu_item_is_separator(item)
                    ? previousKept && l->next
                    : clipboardAction(webkit_context_menu_item_get_stock_action(item));
    if (!keep) webkit_context_menu_remove(menu, item);
    // Testing keep first matters: an item just removed may already be freed and must not be read
    // again.
    previousKept = keep && !webkit_context_menu_item_is_separator(item);
  }
  g_list_free(items);
  // The walk can leave a separator at the end: in Copy, separator, Reload the separator is kept
  // before Reload is dropped. This loop trims it.
  while (GList* last = g_list_last(webkit_context_menu_get_items(menu))) {
    auto* item = static_cast<WebKitContextMenuItem*>(last->data);
    if (!webkit_context_menu_item_is_separator(item)) break;
    webkit_context_menu_remove(menu, item);
  }
  // TRUE suppresses the menu, so an empty one does not pop up.
  return webkit_context_menu_get_n_items(menu) == 0;
}

}  // namespace tormel::desktop::fw
