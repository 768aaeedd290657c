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

class AyatanaTray final : public Tray {
 public:
  AyatanaTray(std::string id, fs::path icon_folder) : id_(std::move(id)), icon_folder_(std::move(icon_folder)) {}
  ~AyatanaTray() override {
    if (indicator_ != nullptr) g_object_unref(indicator_);
    if (session_bus_ != nullptr) g_object_unref(session_bus_);
    if (menu_ != nullptr) g_object_unref(menu_);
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
    const std::string indicator_id = "com.orvena.desktop." + id_;
    indicator_ = app_indicator_new(indicator_id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (indicator_ == nullptr) return Error("The status item cannot be created");
    app_indicator_set_icon_theme_path(indicator_, icon_folder_.c_str());
    is_template_ = config.icon_is_template;
    if (Status icon = set_icon(config.icon); !icon) return icon;
    (void)set_tooltip(config.tooltip);
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return {};
  }

  const std::string& id() const override { return id_; }

  Status set_icon(const Rgba& icon) override {
    assert_gtk_thread();
    if (icon.width <= 0 || icon.height <= 0 ||
        icon.pixels.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) {
      return Error("invalid icon image");
    }
    // A new name for every image: the panel caches icons by name.
    const std::string name =
        "orvena-" + id_ + "-" + std::to_string(++icon_serial_) + (is_template_ ? "-symbolic" : "");
    const fs::path file = icon_folder_ / (name + (is_template_ ? ".svg" : ".png"));
    if (Status written = is_template_ ? write_symbolic(icon, file) : write_png(icon, file); !written) {
      return Error("The status item's icon cannot be written", std::move(written).error());
    }
    app_indicator_set_icon_full(indicator_, name.c_str(), "ORVENA");
    if (!icon_file_.empty()) {
      std::error_code ignored;
      fs::remove(icon_file_, ignored);
    }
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

 private:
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
