#include <libayatana-appindicator/app-indicator.h>
#include <stdlib.h>

#include <filesystem>

#include "framework/host.h"

namespace tormel::desktop::fw {

namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
// An indicator that holds no proxy to the watcher by then is built again, up to kRebuilds times.
constexpr guint kRegisterSeconds = 5;
constexpr int kRebuilds = 3;

// Calls a method of the session bus; the answer, or null.
GVariant* callBus(const char* name, const char* path, const char* iface, const char* method, GVariant* params,
                  const char* answer) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) {
    g_variant_unref(g_variant_ref_sink(params));
    return nullptr;
  }
  GVariant* r = g_dbus_connection_call_sync(bus, name, path, iface, method, params, G_VARIANT_TYPE(answer),
                                            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  g_object_unref(bus);
  return r;
}

// Whether a StatusNotifier watcher, with which indicators register, is on the session bus.
bool statusNotifierWatcher() {
  GVariant* r = callBus("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                        g_variant_new("(s)", kWatcher), "(b)");
  gboolean owned = FALSE;
  if (r) {
    g_variant_get(r, "(b)", &owned);
    g_variant_unref(r);
  }
  return owned;
}

// Whether a panel that shows indicators (a StatusNotifier host) has registered with the watcher.
bool statusNotifierHost() {
  GVariant* r = callBus(kWatcher, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
                        g_variant_new("(ss)", kWatcher, "IsStatusNotifierHostRegistered"), "(v)");
  bool registered = false;
  if (r) {
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    registered = g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(v);
    g_variant_unref(v);
    g_variant_unref(r);
  }
  return registered;
}

GdkPixbuf* pixbufOf(const Image& image) {
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                            static_cast<int>(image.height), static_cast<int>(image.width * 4));
  g_bytes_unref(bytes);
  return pb;
}

GdkModifierType modifiersOf(const Accelerator& a) {
  int m = 0;
  if (a.primary) m |= GDK_CONTROL_MASK;
  if (a.shift) m |= GDK_SHIFT_MASK;
  if (a.alt) m |= GDK_MOD1_MASK;
  if (a.super) m |= GDK_SUPER_MASK;
  return GdkModifierType(m);
}

}  // namespace

Result<std::unique_ptr<Tray>> Tray::create(Host& host, const std::string& id, const Image& icon, bool asTemplate,
                                           const std::string& tooltip) {
  if (icon.width == 0 || icon.rgba.size() != size_t(icon.width) * icon.height * 4)
    return fail(std::string("icône de la barre des menus vide"));
  std::unique_ptr<Tray> t(new Tray(host));
  t->menu_ = GTK_WIDGET(g_object_ref_sink(gtk_menu_new()));
  GdkPixbuf* pb = pixbufOf(icon);
  bool indicator = statusNotifierWatcher();
  // An indicator reads its icon from a file in a folder of icons. A template's file is named as a
  // symbolic icon ("-symbolic", ".symbolic.png"): panels draw it in their own foreground colour.
  std::string name = asTemplate ? id + "-symbolic" : id;
  std::string file;
  if (indicator || asTemplate) {
    // The runtime folder goes with the session even when the program is killed.
    std::string base = g_get_user_runtime_dir();  // the cache folder when there is no runtime folder
    std::string dir = base + "/tormel-tray-XXXXXX";
    if (g_mkdir_with_parents(base.c_str(), 0700) != 0 || !mkdtemp(dir.data())) {
      g_object_unref(pb);
      return fail(std::string("dossier temporaire de l'icône impossible à créer"));
    }
    t->iconDir_ = dir;
    file = dir + "/" + name + (asTemplate ? ".symbolic.png" : ".png");
    GError* err = nullptr;
    if (!gdk_pixbuf_save(pb, file.c_str(), "png", &err, nullptr)) {
      std::string why = err ? err->message : "?";
      g_clear_error(&err);
      g_object_unref(pb);
      return fail("icône impossible à écrire : " + why);
    }
  }
  if (indicator) {
    t->id_ = id;
    t->iconName_ = name;
    t->tooltip_ = tooltip;
    t->buildIndicator();
  } else {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkStatusIcon* status;
    if (asTemplate) {
      // Drawn from the file, so that the tray's own colours apply.
      GFile* f = g_file_new_for_path(file.c_str());
      GIcon* gicon = g_file_icon_new(f);
      status = gtk_status_icon_new_from_gicon(gicon);
      g_object_unref(gicon);
      g_object_unref(f);
    } else {
      status = gtk_status_icon_new_from_pixbuf(pb);
    }
    gtk_status_icon_set_tooltip_text(status, tooltip.c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
    t->statusIcon_ = G_OBJECT(status);
    g_signal_connect(status, "popup-menu", G_CALLBACK(onPopup), t.get());
    g_signal_connect(status, "activate", G_CALLBACK(onActivate), t.get());
  }
  g_object_unref(pb);
  return t;
}

// The indicator asks for the bus connection and looks for the watcher at once; when the watcher's
// answer comes first (a loaded machine), it never gets a proxy to the watcher and never registers
// with it. A new indicator asks again; another id keeps it clear of the old one's bus objects, which
// live until the old one's pending calls end.
void Tray::buildIndicator() {
  std::string id = rebuilds_ == 0 ? id_ : id_ + "-" + std::to_string(rebuilds_);
  AppIndicator* ind = app_indicator_new_with_path(id.c_str(), iconName_.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                  iconDir_.c_str());
  indicator_ = G_OBJECT(ind);
  app_indicator_set_title(ind, tooltip_.c_str());
  if (!label_.empty()) app_indicator_set_label(ind, label_.c_str(), label_.c_str());
  app_indicator_set_menu(ind, GTK_MENU(menu_));
  app_indicator_set_status(ind, visible_ ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
  g_signal_connect(ind, "connection-changed", G_CALLBACK(onConnection), this);
  registerLimit_ = g_timeout_add_seconds(kRegisterSeconds, onRegisterLimit, this);
}

void Tray::onConnection(GObject*, gboolean connected, gpointer self) {
  auto* t = static_cast<Tray*>(self);
  if (connected && t->registerLimit_) {
    g_source_remove(t->registerLimit_);
    t->registerLimit_ = 0;
  }
}

gboolean Tray::onRegisterLimit(gpointer self) {
  auto* t = static_cast<Tray*>(self);
  t->registerLimit_ = 0;
  gboolean connected = FALSE;  // true once it holds a proxy to a watcher that is there
  g_object_get(t->indicator_, "connected", &connected, nullptr);
  if (connected || t->rebuilds_ == kRebuilds || !statusNotifierWatcher()) return G_SOURCE_REMOVE;
  g_signal_handlers_disconnect_by_data(t->indicator_, t);
  app_indicator_set_status(APP_INDICATOR(t->indicator_), APP_INDICATOR_STATUS_PASSIVE);
  g_object_unref(t->indicator_);
  ++t->rebuilds_;
  t->buildIndicator();
  return G_SOURCE_REMOVE;
}

Tray::~Tray() {
  if (registerLimit_) g_source_remove(registerLimit_);
  if (indicator_) {
    g_signal_handlers_disconnect_by_data(indicator_, this);
    g_object_unref(indicator_);
  }
  if (statusIcon_) g_object_unref(statusIcon_);
  if (menu_) {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
  if (!iconDir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(iconDir_, ec);
  }
}

Status Tray::setMenu(const std::vector<MenuItem>& items) {
  GtkWidget* menu = GTK_WIDGET(g_object_ref_sink(gtk_menu_new()));
  // Shortcuts are accelerators of the menu's own group: the item's label draws them, and the menu
  // exported to the panel carries them (its items' "shortcut"), which a label set by hand does not.
  // The menu lets go of its group as it is destroyed, before its items have taken their accelerators
  // out of it: the menu's own data holds the group until the menu is gone.
  GtkAccelGroup* accels = gtk_accel_group_new();
  gtk_menu_set_accel_group(GTK_MENU(menu), accels);
  g_object_set_data_full(G_OBJECT(menu), "tormel-accels", accels, g_object_unref);
  for (const auto& it : items) {
    GtkWidget* w;
    if (it.separator) {
      w = gtk_separator_menu_item_new();
    } else {
      w = gtk_menu_item_new_with_label(it.text.c_str());
      gtk_widget_set_sensitive(w, it.enabled);
      g_object_set_data_full(G_OBJECT(w), "tormel-id", g_strdup(it.id.c_str()), g_free);
      g_signal_connect(w, "activate", G_CALLBACK(onItem), this);
      if (it.accelerator) {
        guint key = gdk_keyval_from_name(it.accelerator->key.c_str());
        if (key == GDK_KEY_VoidSymbol || key == 0) {
          gtk_widget_destroy(menu);
          g_object_unref(menu);
          return fail("raccourci invalide : " + it.accelerator->key);
        }
        gtk_widget_add_accelerator(w, "activate", accels, key, modifiersOf(*it.accelerator), GTK_ACCEL_VISIBLE);
      }
    }
    gtk_widget_show(w);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
  }
  if (indicator_) app_indicator_set_menu(APP_INDICATOR(indicator_), GTK_MENU(menu));
  GtkWidget* old = menu_;
  menu_ = menu;
  gtk_widget_destroy(old);
  g_object_unref(old);
  return ok();
}

void Tray::setTooltip(const std::string& text) {
  // An indicator has no tooltip of its own: panels show its title there.
  tooltip_ = text;
  if (indicator_) app_indicator_set_title(APP_INDICATOR(indicator_), text.c_str());
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (statusIcon_) gtk_status_icon_set_tooltip_text(GTK_STATUS_ICON(statusIcon_), text.c_str());
  G_GNUC_END_IGNORE_DEPRECATIONS
}

void Tray::setTitle(const std::string& text) {
  label_ = text;
  if (indicator_) app_indicator_set_label(APP_INDICATOR(indicator_), text.c_str(), text.c_str());
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (statusIcon_) gtk_status_icon_set_title(GTK_STATUS_ICON(statusIcon_), text.c_str());
  G_GNUC_END_IGNORE_DEPRECATIONS
}

bool Tray::shown() const {
  if (!visible_) return false;
  if (indicator_) return statusNotifierHost();
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  return statusIcon_ && gtk_status_icon_is_embedded(GTK_STATUS_ICON(statusIcon_));
  G_GNUC_END_IGNORE_DEPRECATIONS
}

void Tray::setVisible(bool visible) {
  visible_ = visible;
  if (indicator_)
    app_indicator_set_status(APP_INDICATOR(indicator_), visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (statusIcon_) gtk_status_icon_set_visible(GTK_STATUS_ICON(statusIcon_), visible);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

void Tray::onItem(GtkMenuItem* item, gpointer self) {
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tormel-id"));
  if (id) static_cast<Tray*>(self)->host_.menuClicked(id);
}

void Tray::onPopup(GtkStatusIcon*, guint, guint, gpointer self) {
  gtk_menu_popup_at_pointer(GTK_MENU(static_cast<Tray*>(self)->menu_), nullptr);
}

void Tray::onActivate(GtkStatusIcon* icon, gpointer self) { onPopup(icon, 0, 0, self); }

}  // namespace tormel::desktop::fw
