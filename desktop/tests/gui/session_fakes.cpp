/*
 * Plays the tray watcher and the notification service on the session bus, so that a test can read
 * a program's tray menu, click its entries and take its notifications. The constructor exports the
 * objects in a main context of its own, starts a thread that runs it, and waits until the bus
 * names are owned. Callbacks on that thread record the tray item's address and the notifications
 * under one mutex and signal a condition variable. The test's thread reads that state and sends
 * its own synchronous calls to the item. Teardown joins the thread before it releases the
 * connection, loop and context.
 */
#include "session_fakes.h"

#include <gio/gio.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tormel::desktop::gui {

namespace {

// GDBus checks incoming calls against this description, so the argument types that State::call
// unpacks must agree with it.
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// The nine arguments of Notify, eight in and one out, must stay in step with the format strings in
// State::call.
constexpr const char* kNotificationsXml = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

// A dbusmenu label as a panel shows it: "_" marks the mnemonic, "__" is an underscore.
std::string shownLabel(const char* label) {
  std::string out;
  for (const char* p = label; *p; ++p) {
    if (*p == '_') {
      // A single "_" is dropped and the first of a pair is skipped, so "_Quitter" gives "Quitter"
      // and "a__b" gives "a_b". A lone "_" at the end is dropped too, since the terminator follows
      // it.
      if (p[1] != '_') continue;
      ++p;
    }
    out += *p;
  }
  return out;
}

}  // namespace

// Shared between the loop's thread and the thread that uses the fakes. The context must be
// declared before the loop, because members are initialised in order and the loop is built on it.
struct SessionFakes::State {
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  GDBusConnection* bus = nullptr;
  std::thread thread;

  // Guards the fields below it. It is not recursive and the bus callbacks take it, so it must not
  // be held during a call to the item or while joining the thread.
  std::mutex mu;
  std::condition_variable cv;
  int namesOwned = 0;
  bool nameLost = false;
  // Bus name and object path of the item registered last; a new registration replaces the former
  // one. An empty sender means that none has registered.
  std::string itemSender, itemPath;
  std::vector<Notification> notifications;
  uint32_t nextId = 1;

  // Handles the methods of both objects, told apart by the interface name. It is static because
  // GDBus takes a plain function; the State comes back through the user data given in serve.
  static void call(GDBusConnection*, const gchar* sender, const gchar*, const gchar* iface, const gchar* method,
                   GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
    auto* s = static_cast<State*>(self);
    std::string m = method;
    if (std::string(iface) == "org.kde.StatusNotifierWatcher") {
      if (m == "RegisterStatusNotifierItem") {
        const gchar* service = nullptr;
        // "&s" borrows the text from params, so it must be copied into the State before this call
        // returns.
        g_variant_get(params, "(&s)", &service);
        std::lock_guard lk(s->mu);
        // An item names its object path (from its own connection) or a bus name.
        if (service[0] == '/') {
          s->itemSender = sender;
          s->itemPath = service;
        } else {
          // A bus name comes without a path, so the conventional one is assumed; in the other form
          // the sender of the message is the address.
          s->itemSender = service;
          s->itemPath = "/StatusNotifierItem";
        }
        s->cv.notify_all();
      }
      // Host registration is answered as well, with an empty reply, so that the caller does not
      // wait until its timeout.
      g_dbus_method_invocation_return_value(inv, nullptr);
      return;
    }
    if (m == "Notify") {
      const gchar *app, *icon, *summary, *body;
      guint32 replaces;
      gint32 timeout;
      GVariantIter *actions, *hints;
      // The "&s" strings are borrowed, but "as" and "a{sv}" each allocate an iterator, which must
      // be freed even though it is not read.
      g_variant_get(params, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints, &timeout);
      g_variant_iter_free(actions);
      g_variant_iter_free(hints);
      uint32_t id;
      {
        std::lock_guard lk(s->mu);
        s->notifications.push_back({app, summary, body});
        // Ids start at 1 and increase for each notification. The replaces value is not consulted,
        // so an update is stored as a further notification.
        id = s->nextId++;
        s->cv.notify_all();
      }
      g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", id));
    } else if (m == "GetCapabilities") {
      const gchar* caps[] = {"body", nullptr};
      g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
    } else if (m == "GetServerInformation") {
      g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "test", "tormel", "1", "1.2"));
    } else {
      g_dbus_method_invocation_return_value(inv, nullptr);
    }
  }

  static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                            gpointer self) {
    auto* s = static_cast<State*>(self);
    std::string n = name;
    if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (n == "ProtocolVersion") return g_variant_new_int32(0);
    // Only RegisteredStatusNotifierItems is left here. Its one element joins name and path, for
    // example ":1.7" and "/StatusNotifierItem" into ":1.7/StatusNotifierItem"; with no item the
    // list is empty.
    std::lock_guard lk(s->mu);
    std::string item = s->itemSender + s->itemPath;
    const gchar* items[] = {item.c_str(), nullptr};
    return g_variant_new_strv(s->itemSender.empty() ? nullptr : items, s->itemSender.empty() ? 0 : 1);
  }

  // Exports an object and then asks for its name, in this order, so that a client that sees the
  // name appear finds the object in place. Callbacks run in the context that is the thread default
  // during this call.
  void serve(const char* xml, const char* path, const char* name) {
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable{&State::call, &State::property, nullptr, {}};
    g_dbus_connection_register_object(bus, path, info->interfaces[0], &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(info);
    // With DO_NOT_QUEUE a name held by another service is reported as lost at once instead of
    // leaving the request waiting behind its owner.
    g_bus_own_name_on_connection(
        bus, name, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        +[](GDBusConnection*, const gchar*, gpointer self) {
          auto* s = static_cast<State*>(self);
          std::lock_guard lk(s->mu);
          ++s->namesOwned;
          s->cv.notify_all();
        },
        +[](GDBusConnection*, const gchar*, gpointer self) {
          auto* s = static_cast<State*>(self);
          std::lock_guard lk(s->mu);
          s->nameLost = true;
          s->cv.notify_all();
        },
        this, nullptr);
  }

  // Calls the registered item and returns a reply that the caller must unref, or null when there
  // is no item, the call fails or the reply has another type. It takes over params when they are
  // floating, as g_variant_new makes them.
  GVariant* callItem(const std::string& path, const char* iface, const char* method, GVariant* params,
                     const char* replyType) {
    std::string sender;
    {
      // Copied so that the lock is free during the call: the item may send a notification before
      // it answers, and the callback needs the lock to store it.
      std::lock_guard lk(mu);
      sender = itemSender;
    }
    if (sender.empty()) {
      // The bus call would have consumed the floating reference; on this way out it has to be sunk
      // and released by hand.
      if (params) g_variant_unref(g_variant_ref_sink(params));
      return nullptr;
    }
    return g_dbus_connection_call_sync(bus, sender.c_str(), path.c_str(), iface, method, params,
                                       replyType ? G_VARIANT_TYPE(replyType) : nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                       nullptr, nullptr);
  }

  // Ends the thread and the connection, so that the names are free again at once.
  void stop() {
    // The thread uses the loop and the context, so it has to end before they are released.
    g_main_loop_quit(loop);
    if (thread.joinable()) thread.join();
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  std::optional<std::string> itemProperty(const char* name) {
    std::string path;
    {
      std::lock_guard lk(mu);
      path = itemPath;
    }
    GVariant* r = callItem(path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), "(v)");
    // No value means no item or a failed call, whereas a property that is neither a string nor an
    // object path gives an empty text.
    if (!r) return std::nullopt;
    GVariant* v;
    g_variant_get(r, "(v)", &v);
    std::string out = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)
                          ? g_variant_get_string(v, nullptr)
                          : "";
    g_variant_unref(v);
    g_variant_unref(r);
    return out;
  }
};

SessionFakes::SessionFakes(bool trayHost) : s_(std::make_unique<State>()) {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!address) throw std::runtime_error("no session bus");
  // Opens a private connection rather than the one GLib shares within the process, so stop can
  // close it without affecting other users. The message bus flag makes it register with the bus,
  // which owning names requires.
  s_->bus = g_dbus_connection_new_for_address_sync(
      address, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  if (!s_->bus) throw std::runtime_error("cannot reach the session bus");
  // Objects and names are served in the thread-default context of the caller: the fakes' own.
  g_main_context_push_thread_default(s_->context);
  if (trayHost) s_->serve(kWatcherXml, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher");
  s_->serve(kNotificationsXml, "/org/freedesktop/Notifications", "org.freedesktop.Notifications");
  // The registrations keep the context they were made in, so the caller's thread can have its
  // former default back before the loop starts.
  g_main_context_pop_thread_default(s_->context);
  s_->thread = std::thread([s = s_.get()] {
    g_main_context_push_thread_default(s->context);
    g_main_loop_run(s->loop);
    g_main_context_pop_thread_default(s->context);
  });
  std::unique_lock lk(s_->mu);
  // Without a tray host only the notification name is requested, and waiting for two would run
  // into the timeout.
  int names = trayHost ? 2 : 1;
  if (!s_->cv.wait_for(lk, std::chrono::seconds(10), [&] { return s_->namesOwned == names || s_->nameLost; }) ||
      s_->nameLost) {
    // stop joins the loop's thread, and a callback there may be waiting for this mutex; keeping it
    // locked would block both.
    lk.unlock();
    s_->stop();
    throw std::runtime_error("cannot own the fakes' bus names");
  }
}

SessionFakes::~SessionFakes() { s_->stop(); }

// Forgets the previous program's item, so that a later menu request cannot address it. The bus
// names stay owned and the notification ids keep counting.
void SessionFakes::reset() {
  std::lock_guard lk(s_->mu);
  s_->itemSender.clear();
  s_->itemPath.clear();
  s_->notifications.clear();
}

// Asks the item for its menu's path, then the menu for its layout. Only the visible entries of the
// first level are returned; submenus are not entered.
std::optional<std::vector<TrayEntry>> SessionFakes::menu() {
  auto menuPath = s_->itemProperty("Menu");
  if (!menuPath || menuPath->empty()) return std::nullopt;
  const gchar* none[] = {nullptr};
  // Parent 0 is the root, depth -1 asks for the whole tree, and an empty name list asks for all
  // properties.
  GVariant* r = s_->callItem(*menuPath, "com.canonical.dbusmenu", "GetLayout", g_variant_new("(ii^as)", 0, -1, none),
                             "(u(ia{sv}av))");
  if (!r) return std::nullopt;
  // The reply holds a revision and the root item; an item is its id, its properties and its
  // children, hence child 1 here and child 2 below.
  GVariant* root = g_variant_get_child_value(r, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  std::vector<TrayEntry> out;
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    // Each child is wrapped in a variant, and both the wrapper and its content are references to
    // release.
    GVariant* child = g_variant_get_variant(boxed);
    TrayEntry e;
    GVariant* props;
    g_variant_get_child(child, 0, "i", &e.id);
    props = g_variant_get_child_value(child, 1);
    const gchar* text = nullptr;
    if (g_variant_lookup(props, "label", "&s", &text)) e.label = shownLabel(text);
    // A dbusmenu property left out has its default value, so enabled, like visible below, starts
    // as true and the lookup changes it only when the key is present.
    gboolean enabled = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &enabled)) e.enabled = enabled;
    const gchar* type = nullptr;
    if (g_variant_lookup(props, "type", "&s", &type)) e.separator = std::string(type) == "separator";
    // dbusmenu's "shortcut": key combinations, each a list of modifiers then the key.
    if (GVariant* shortcut = g_variant_lookup_value(props, "shortcut", G_VARIANT_TYPE("aas"))) {
      if (g_variant_n_children(shortcut) > 0) {
        // Only the first combination is kept.
        GVariant* keys = g_variant_get_child_value(shortcut, 0);
        const gchar** names = g_variant_get_strv(keys, nullptr);
        // Joins modifiers and key, so the list "Control", "q" becomes "Control+q".
        for (const gchar** n = names; *n; ++n) e.shortcut += (e.shortcut.empty() ? "" : "+") + std::string(*n);
        // Frees the array alone: its strings belong to keys, which must therefore be released
        // after the loop.
        g_free(names);
        g_variant_unref(keys);
      }
      g_variant_unref(shortcut);
    }
    gboolean visible = TRUE;
    g_variant_lookup(props, "visible", "b", &visible);
    if (visible) out.push_back(e);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(r);
  return out;
}

std::optional<std::string> SessionFakes::trayTitle() { return s_->itemProperty("Title"); }

std::optional<std::string> SessionFakes::trayProperty(const std::string& name) { return s_->itemProperty(name.c_str()); }

// Asks the bus itself, not the tray item. A failed call counts as not owned.
bool SessionFakes::nameOwned(const std::string& name) {
  GVariant* r = g_dbus_connection_call_sync(s_->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  gboolean owned = FALSE;
  if (r) {
    g_variant_get(r, "(b)", &owned);
    g_variant_unref(r);
  }
  return owned;
}

bool SessionFakes::click(int itemId) {
  auto menuPath = s_->itemProperty("Menu");
  if (!menuPath) return false;
  // The arguments are the entry's id, the event, unused data and a zero timestamp. True means that
  // the program answered the event, not that the action has finished.
  GVariant* r = s_->callItem(*menuPath, "com.canonical.dbusmenu", "Event",
                             g_variant_new("(isvu)", itemId, "clicked", g_variant_new_int32(0), 0u), nullptr);
  if (!r) return false;
  g_variant_unref(r);
  return true;
}

// Waits for a notification with this summary and removes the oldest match, so that repeated calls
// return successive ones; others stay stored. The wait releases the mutex, which lets the callback
// add entries.
std::optional<Notification> SessionFakes::takeNotification(const std::string& summary, std::chrono::milliseconds limit) {
  std::unique_lock lk(s_->mu);
  auto& all = s_->notifications;
  // Searches anew each time, since an added notification can move the vector's storage and
  // invalidate an earlier iterator.
  auto match = [&] { return std::find_if(all.begin(), all.end(), [&](const Notification& n) { return n.summary == summary; }); };
  if (!s_->cv.wait_for(lk, limit, [&] { return match() != all.end(); })) return std::nullopt;
  auto it = match();
  Notification n = *it;
  all.erase(it);
  return n;
}

}  // namespace tormel::desktop::gui
