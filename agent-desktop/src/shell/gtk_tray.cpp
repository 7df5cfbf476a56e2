/*
 * Puts an icon with a menu into the desktop's tray through one of two backends. For each tray
 * built, the host decodes the PNG, asks the session bus whether a StatusNotifier watcher is
 * registered, and makes an indicator if so or a GtkStatusIcon if not. Both backends keep their
 * TraySpec and use the same menu wrapper, so a chosen item travels from its GTK signal to the
 * spec's menu handler by its id.
 */
#include "shell/tray.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <fstream>

namespace vandrelix::shell {

namespace {

namespace fs = std::filesystem;

// The menu of either backend: one GtkMenu whose items report their id.
class TrayMenuWidget {
 public:
  explicit TrayMenuWidget(std::function<void(std::string_view)> on_choice) : on_choice_(std::move(on_choice)) {
    menu_ = gtk_menu_new();
    // A new menu carries a floating reference; sinking it makes this object an owner until the
    // destructor gives the reference back.
    g_object_ref_sink(menu_);
  }
  ~TrayMenuWidget() {
    // Takes the items and their handlers down while on_choice_ still exists.
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
  // The items' handlers hold the address of this object, so it must stay where it is; deleting the
  // copies rules out moves too.
  TrayMenuWidget(const TrayMenuWidget&) = delete;
  TrayMenuWidget& operator=(const TrayMenuWidget&) = delete;

  GtkWidget* widget() const { return menu_; }

  // Replaces the items but keeps the GtkMenu, so a holder of widget() needs no new pointer. Two
  // entries with a separator between them give three items, two of which carry an id and a
  // handler.
  void fill(const TrayMenu& entries) {
    gtk_container_foreach(GTK_CONTAINER(menu_), [](GtkWidget* child, gpointer) { gtk_widget_destroy(child); }, nullptr);
    for (const auto& entry : entries) {
      GtkWidget* item = entry.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(entry.text.c_str());
      if (!entry.separator) {
        // The item owns its copy of the id, since the entries may be gone when the user chooses.
        g_object_set_data_full(G_OBJECT(item), "vandrelix-menu-id", g_strdup(entry.id.c_str()), g_free);
        g_signal_connect(item, "activate", G_CALLBACK(on_activate), this);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
      gtk_widget_show(item);
    }
  }

  // With no event given, GTK places the menu by the event it is handling now, so this belongs
  // inside an input handler.
  void pop_up() { gtk_menu_popup_at_pointer(GTK_MENU(menu_), nullptr); }

 private:
  static void on_activate(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<TrayMenuWidget*>(data);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "vandrelix-menu-id"));
    if (self->on_choice_ && id) self->on_choice_(id);
  }

  GtkWidget* menu_ = nullptr;
  std::function<void(std::string_view)> on_choice_;
};

// On success the caller owns one reference to the pixbuf and must release it.
ShellResult<GdkPixbuf*> pixbuf_of(const std::vector<unsigned char>& png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  // Closing tells the loader that the data has ended, so a truncated image can pass the write and
  // still fail here.
  bool read = gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error) && gdk_pixbuf_loader_close(loader, &error);
  if (!read) {
    std::string message = fmt::format("the tray icon cannot be read: {}", error ? error->message : "unknown");
    g_clear_error(&error);
    g_object_unref(loader);
    return std::unexpected(ShellError{message});
  }
  // The loader owns the pixbuf it hands out; without this reference it would go with the loader.
  GdkPixbuf* pixbuf = GDK_PIXBUF(g_object_ref(gdk_pixbuf_loader_get_pixbuf(loader)));
  g_object_unref(loader);
  return pixbuf;
}

// GDK numbers the buttons 1 left, 2 middle, 3 right; a number other than 2 or 3 counts as left.
TrayIconEvent::Button button_of(guint button) {
  if (button == 3) return TrayIconEvent::Button::right;
  if (button == 2) return TrayIconEvent::Button::middle;
  return TrayIconEvent::Button::left;
}

// GtkStatusIcon is deprecated in GTK 3 but is the tray of every X11 desktop without a
// StatusNotifier host.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

class StatusIconTray final : public TrayIcon {
 public:
  // menu_ copies its handler out of spec_, so spec_ must stay declared before it.
  StatusIconTray(TraySpec spec, GdkPixbuf* pixbuf) : spec_(std::move(spec)), menu_(spec_.on_menu_event) {
    icon_ = gtk_status_icon_new_from_pixbuf(pixbuf);
    gtk_status_icon_set_tooltip_text(icon_, spec_.tooltip.c_str());
    gtk_status_icon_set_title(icon_, spec_.tooltip.c_str());
    menu_.fill(spec_.menu);
    g_signal_connect(icon_, "button-press-event", G_CALLBACK(on_button), this);
    g_signal_connect(icon_, "button-release-event", G_CALLBACK(on_button), this);
    gtk_status_icon_set_visible(icon_, TRUE);
  }
  ~StatusIconTray() override {
    // Another holder may keep the icon alive past the unref; its signals must no longer reach this
    // object.
    g_signal_handlers_disconnect_by_data(icon_, this);
    g_object_unref(icon_);
  }

  ShellResult<void> set_menu(TrayMenu menu) override {
    spec_.menu = std::move(menu);
    menu_.fill(spec_.menu);
    return {};
  }

 private:
  static gboolean on_button(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<StatusIconTray*>(data);
    TrayIconEvent tray_event;
    // GDK reports a double click on top of the ordinary presses: down, up, down, double_click, up.
    // The icon handler therefore gets five events, and the double_click one has state down.
    tray_event.kind = event->type == GDK_2BUTTON_PRESS ? TrayIconEvent::Kind::double_click : TrayIconEvent::Kind::click;
    tray_event.button = button_of(event->button);
    tray_event.state = event->type == GDK_BUTTON_RELEASE ? TrayIconEvent::ButtonState::up : TrayIconEvent::ButtonState::down;
    if (self->spec_.on_icon_event) self->spec_.on_icon_event(tray_event);
    bool opens_menu = tray_event.button == TrayIconEvent::Button::right ||
                      (tray_event.button == TrayIconEvent::Button::left && self->spec_.menu_on_left_click);
    // Waits for the release, so one click opens the menu once, and after the icon handler has run.
    if (opens_menu && event->type == GDK_BUTTON_RELEASE) self->menu_.pop_up();
    // Marks the event as handled, which keeps GtkStatusIcon from going on to its own activate or
    // popup-menu signal.
    return TRUE;
  }

  TraySpec spec_;
  TrayMenuWidget menu_;
  GtkStatusIcon* icon_ = nullptr;
};

#pragma GCC diagnostic pop

// A StatusNotifierItem: the host draws the icon and opens the menu on any click; no click
// reaches the program, so the icon handler is never called on this backend.
class IndicatorTray final : public TrayIcon {
 public:
  IndicatorTray(TraySpec spec, fs::path icon_dir)
      : spec_(std::move(spec)), icon_dir_(std::move(icon_dir)), menu_(spec_.on_menu_event) {
    // "icon" is looked up in icon_dir_ and must match the icon.png that write_indicator_icon puts
    // there.
    indicator_ = app_indicator_new_with_path(spec_.id.c_str(), "icon", APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                             icon_dir_.c_str());
    app_indicator_set_title(indicator_, spec_.tooltip.c_str());
    menu_.fill(spec_.menu);
    app_indicator_set_menu(indicator_, GTK_MENU(menu_.widget()));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  }
  ~IndicatorTray() override {
    // The indicator goes first, while its menu and icon folder still exist. The error code keeps a
    // failed removal from throwing out of the destructor.
    g_object_unref(indicator_);
    std::error_code ec;
    fs::remove_all(icon_dir_, ec);
  }

  ShellResult<void> set_menu(TrayMenu menu) override {
    spec_.menu = std::move(menu);
    menu_.fill(spec_.menu);
    return {};
  }

 private:
  TraySpec spec_;
  fs::path icon_dir_;
  TrayMenuWidget menu_;
  AppIndicator* indicator_ = nullptr;
};

// Only a bus that is already there is asked: asking GLib for "the" session bus would start one.
bool status_notifier_host_answers() {
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) return false;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (!bus) return false;
  // Blocks the caller for up to 1000 ms. An error or a timeout gives no reply, owned stays FALSE,
  // and the GtkStatusIcon backend is chosen.
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
  gboolean owned = FALSE;
  if (reply) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return owned;
}

ShellResult<fs::path> write_indicator_icon(const std::vector<unsigned char>& png) {
  std::string pattern = (fs::path(g_get_tmp_dir()) / "vandrelix-tray-XXXXXX").string();
  // mkdtemp writes the folder's final name over the X's, so pattern holds the real path
  // afterwards.
  if (!::mkdtemp(pattern.data())) return std::unexpected(ShellError{"the tray icon's folder cannot be made"});
  fs::path dir = pattern;
  std::ofstream out(dir / "icon.png", std::ios::binary);
  out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  // The stream remembers earlier failures, so this one check covers the open, the write and the
  // flush.
  if (!out.flush()) return std::unexpected(ShellError{"the tray icon cannot be written"});
  return dir;
}

class GtkTrayHost final : public TrayHost {
 public:
  ShellResult<std::shared_ptr<TrayIcon>> build_tray(TraySpec spec) override {
    // Decoded for both backends, so an unreadable PNG is refused before the bus is asked or a
    // folder made.
    auto pixbuf = pixbuf_of(spec.icon_png);
    if (!pixbuf) return std::unexpected(pixbuf.error());
    std::shared_ptr<TrayIcon> icon;
    if (status_notifier_host_answers()) {
      auto dir = write_indicator_icon(spec.icon_png);
      if (!dir) {
        g_object_unref(*pixbuf);
        return std::unexpected(dir.error());
      }
      // The new tray takes over the folder and removes it in its destructor.
      icon = std::make_shared<IndicatorTray>(std::move(spec), *dir);
    } else {
      icon = std::make_shared<StatusIconTray>(std::move(spec), *pixbuf);
    }
    g_object_unref(*pixbuf);
    return icon;
  }
};

}  // namespace

std::shared_ptr<TrayHost> make_gtk_tray_host() { return std::make_shared<GtkTrayHost>(); }

}  // namespace vandrelix::shell
