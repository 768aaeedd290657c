#include "platform/desktop/ayatana_tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <system_error>

#include "platform/desktop/main_thread.h"
#include "platform/desktop/symbolic_icon.h"

namespace orvena::desktop {
namespace {

namespace fs = std::filesystem;

class GtkMenuEntry final : public MenuItem {
 public:
  GtkMenuEntry(std::string id, GtkWidget* widget) : id_(std::move(id)), widget_(widget) { g_object_ref(widget_); }
  ~GtkMenuEntry() override { g_object_unref(widget_); }
  const std::string& id() const override { return id_; }
  Status set_text(const std::string& text) override {
    assert_gtk_thread();
    gtk_menu_item_set_label(GTK_MENU_ITEM(widget_), text.c_str());
    return {};
  }

 private:
  std::string id_;
  GtkWidget* widget_;
};

Expected<fs::path> private_icon_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string base = runtime != nullptr && runtime[0] == '/' ? runtime : g_get_tmp_dir();
  std::string pattern = base + "/orvena-tray-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    return Error("The status item's icon folder cannot be created", Error(std::error_code(errno, std::generic_category()).message()));
  }
  return fs::path(pattern);
}

// The indicator, with the status icon it falls back to in view: where no
// StatusNotifier host is found, libayatana-appindicator shows a GtkStatusIcon
// (an X11 system-tray icon) instead, and tells of it only through these two
// class functions. `OrvenaIndicatorWatch` hears of them.
struct OrvenaIndicatorWatch {
  virtual ~OrvenaIndicatorWatch() = default;
  virtual void fell_back(GtkStatusIcon* icon) = 0;
  virtual void fell_back_no_more() = 0;
};

struct OrvenaIndicator {
  AppIndicator parent;
  OrvenaIndicatorWatch* watch;
};
struct OrvenaIndicatorClass {
  AppIndicatorClass parent_class;
};

G_DEFINE_TYPE(OrvenaIndicator, orvena_indicator, APP_INDICATOR_TYPE)

void orvena_indicator_init(OrvenaIndicator* self) { self->watch = nullptr; }

void orvena_indicator_class_init(OrvenaIndicatorClass* klass) {
  auto* indicator_class = APP_INDICATOR_CLASS(klass);
  indicator_class->fallback = +[](AppIndicator* indicator) -> GtkStatusIcon* {
    GtkStatusIcon* icon = APP_INDICATOR_CLASS(orvena_indicator_parent_class)->fallback(indicator);
    auto* self = reinterpret_cast<OrvenaIndicator*>(indicator);
    if (self->watch != nullptr && icon != nullptr) self->watch->fell_back(icon);
    return icon;
  };
  indicator_class->unfallback = +[](AppIndicator* indicator, GtkStatusIcon* icon) {
    auto* self = reinterpret_cast<OrvenaIndicator*>(indicator);
    if (self->watch != nullptr) self->watch->fell_back_no_more();
    APP_INDICATOR_CLASS(orvena_indicator_parent_class)->unfallback(indicator, icon);
  };
}

bool has_owner(GDBusConnection* bus, const char* name) {
  if (bus == nullptr) return false;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (reply == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

// The folders GTK's own icon theme (the one the fallback status icon draws
// with) searches, less those under `base` other than `keep`.
void forget_icon_folders(const fs::path& base, const fs::path& keep) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  gchar** folders = nullptr;
  gint count = 0;
  gtk_icon_theme_get_search_path(theme, &folders, &count);
  std::vector<const gchar*> kept;
  for (gint i = 0; i < count; ++i) {
    const fs::path folder(folders[i]);
    if (folder.parent_path() != base || folder == keep) kept.push_back(folders[i]);
  }
  if (kept.size() != static_cast<std::size_t>(count)) {
    gtk_icon_theme_set_search_path(theme, kept.data(), static_cast<gint>(kept.size()));
  }
  g_strfreev(folders);
}

class AyatanaTray final : public Tray, OrvenaIndicatorWatch {
 public:
  AyatanaTray(std::string id, fs::path icon_folder) : id_(std::move(id)), icon_folder_(std::move(icon_folder)) {}
  ~AyatanaTray() override {
    fell_back_no_more();
    if (indicator_ != nullptr) {
      g_signal_handlers_disconnect_by_data(indicator_, this);
      reinterpret_cast<OrvenaIndicator*>(indicator_)->watch = nullptr;
      g_object_unref(indicator_);
    }
    if (session_bus_ != nullptr) g_object_unref(session_bus_);
    if (menu_ != nullptr) g_object_unref(menu_);
    forget_icon_folders(icon_folder_, {});
    std::error_code ignored;
    fs::remove_all(icon_folder_, ignored);
  }

  Status build(TrayConfig config) {
    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    on_menu_ = std::move(config.on_menu);
    for (const MenuEntry& entry : config.menu) {
      GtkWidget* widget =
          entry.is_separator() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(entry.text.c_str());
      gtk_widget_set_sensitive(widget, entry.enabled);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
      if (entry.is_separator()) continue;
      items_.emplace(entry.id, std::make_shared<GtkMenuEntry>(entry.id, widget));
      g_object_set_data_full(G_OBJECT(widget), "orvena-id", g_strdup(entry.id.c_str()), g_free);
      g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* item, gpointer self) {
                         static_cast<AyatanaTray*>(self)->activated(
                             static_cast<const char*>(g_object_get_data(G_OBJECT(item), "orvena-id")));
                       }),
                       this);
    }
    gtk_widget_show_all(menu_);

    // The indicator asks for the session bus and watches for the panel's
    // watcher separately; when the watcher's answer comes first, it is met
    // with no connection and the item never registers. With the bus already
    // connected, both answer in the order they were asked.
    session_bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // Until the indicator has registered with the panel's watcher (or fallen
    // back), the watcher being there says a panel will show the item.
    registered_ = has_owner(session_bus_, "org.kde.StatusNotifierWatcher");
    on_shown_changed_ = std::move(config.on_shown_changed);
    const std::string indicator_id = "com.orvena.desktop." + id_;
    indicator_ = APP_INDICATOR(g_object_new(orvena_indicator_get_type(), "id", indicator_id.c_str(), "category",
                                            "ApplicationStatus", "icon-name", "", nullptr));
    if (indicator_ == nullptr) return Error("The status item cannot be created");
    reinterpret_cast<OrvenaIndicator*>(indicator_)->watch = this;
    g_signal_connect(indicator_, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                     G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer self) {
                       auto* tray = static_cast<AyatanaTray*>(self);
                       tray->registered_ = connected != FALSE;
                       tray->shown_may_have_changed();
                     }),
                     this);
    is_template_ = config.icon_is_template;
    if (Status icon = set_icon(config.icon); !icon) return icon;
    (void)set_tooltip(config.tooltip);
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    shown_ = compute_shown();
    return {};
  }

  const std::string& id() const override { return id_; }

  Status set_icon(const Rgba& icon) override {
    assert_gtk_thread();
    if (icon.width <= 0 || icon.height <= 0 ||
        icon.pixels.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) {
      return Error("invalid icon image");
    }
    // A new name for every image: the panel caches icons by name. And a new
    // folder, the icon theme path, for every image: icon themes (the panel's,
    // and GTK's own for the fallback status icon) read a folder's listing
    // once and read it again only when it was changed in an earlier second
    // than their last look, so a file added to a folder already read may
    // stay unknown — drawn as a missing image — until a later change.
    const std::string serial = std::to_string(++icon_serial_);
    const std::string name = "orvena-" + id_ + "-" + serial + (is_template_ ? "-symbolic" : "");
    const fs::path folder = icon_folder_ / serial;
    std::error_code failed;
    if (!fs::create_directory(folder, failed)) {
      return Error("The status item's icon cannot be written", Error(failed.message()));
    }
    const fs::path file = folder / (name + (is_template_ ? ".svg" : ".png"));
    if (Status written = is_template_ ? write_symbolic(icon, file) : write_png(icon, file); !written) {
      fs::remove_all(folder, failed);
      return Error("The status item's icon cannot be written", std::move(written).error());
    }
    app_indicator_set_icon_theme_path(indicator_, folder.c_str());
    app_indicator_set_icon_full(indicator_, name.c_str(), "ORVENA");
    if (!icon_file_.empty()) fs::remove_all(icon_file_.parent_path(), failed);
    // The fallback status icon adds each folder to GTK's icon theme.
    forget_icon_folders(icon_folder_, folder);
    icon_file_ = file;
    icon_ = icon;
    return {};
  }

  // The icon shown goes again in the other form.
  Status set_icon_as_template(bool is_template) override {
    assert_gtk_thread();
    if (is_template == is_template_) return {};
    is_template_ = is_template;
    Status shown = set_icon(icon_);
    if (!shown) is_template_ = !is_template;
    return shown;
  }

  Status set_tooltip(const std::string& tooltip) override {
    assert_gtk_thread();
    // The indicator protocol's title is what panels show on hover.
    app_indicator_set_title(indicator_, tooltip.c_str());
    return {};
  }

  std::shared_ptr<MenuItem> menu_item(const std::string& id) override {
    const auto it = items_.find(id);
    return it == items_.end() ? nullptr : it->second;
  }

  bool is_shown() const override { return shown_; }

 private:
  // Registered with a StatusNotifier host, or docked in an X11 system tray.
  // (GtkStatusIcon is deprecated, and is what the indicator falls back to.)
  bool compute_shown() const {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    return registered_ || (status_icon_ != nullptr && gtk_status_icon_is_embedded(status_icon_));
    G_GNUC_END_IGNORE_DEPRECATIONS
  }

  void shown_may_have_changed() {
    const bool shown = compute_shown();
    if (shown == shown_) return;
    shown_ = shown;
    if (on_shown_changed_) on_shown_changed_(shown);
  }

  void fell_back(GtkStatusIcon* icon) override {
    fell_back_no_more();
    registered_ = false;
    status_icon_ = static_cast<GtkStatusIcon*>(g_object_ref(icon));
    g_signal_connect(status_icon_, "notify::embedded", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer self) {
                       static_cast<AyatanaTray*>(self)->shown_may_have_changed();
                     }),
                     this);
    shown_may_have_changed();
  }

  void fell_back_no_more() override {
    if (status_icon_ == nullptr) return;
    g_signal_handlers_disconnect_by_data(status_icon_, this);
    g_object_unref(status_icon_);
    status_icon_ = nullptr;
  }

  void activated(const char* id) {
    if (on_menu_ && id != nullptr) on_menu_(id);
  }

  static Status write_png(const Rgba& icon, const fs::path& file) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                 icon.height, icon.width * 4, nullptr, nullptr);
    GError* error = nullptr;
    const bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr) != 0;
    g_object_unref(pixbuf);
    return saved ? Status{} : glib_error(error);
  }

  static Status write_symbolic(const Rgba& icon, const fs::path& file) {
    auto svg = symbolic_icon_svg(icon);
    if (!svg) return std::move(svg).error();
    GError* error = nullptr;
    const bool saved = g_file_set_contents(file.c_str(), svg->data(), static_cast<gssize>(svg->size()), &error) != 0;
    return saved ? Status{} : glib_error(error);
  }

  static Error glib_error(GError* error) {
    Error failure(error != nullptr ? error->message : "unknown error");
    g_clear_error(&error);
    return failure;
  }

  std::string id_;
  fs::path icon_folder_;
  fs::path icon_file_;
  Rgba icon_;
  unsigned icon_serial_ = 0;
  bool is_template_ = false;
  GtkWidget* menu_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  GDBusConnection* session_bus_ = nullptr;
  GtkStatusIcon* status_icon_ = nullptr;
  bool registered_ = false;
  bool shown_ = false;
  std::function<void(bool)> on_shown_changed_;
  std::map<std::string, std::shared_ptr<GtkMenuEntry>> items_;
  std::function<void(const std::string&)> on_menu_;
};

}  // namespace

Expected<std::shared_ptr<Tray>> AyatanaTrayBackend::create(TrayConfig config) {
  assert_gtk_thread();
  auto folder = private_icon_folder();
  if (!folder) return std::move(folder).error();
  auto tray = std::make_shared<AyatanaTray>(config.id, std::move(*folder));
  if (Status built = tray->build(std::move(config)); !built) return std::move(built).error();
  return std::shared_ptr<Tray>(std::move(tray));
}

}  // namespace orvena::desktop
