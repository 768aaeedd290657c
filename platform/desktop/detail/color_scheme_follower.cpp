/*
 * Gathers the three colour-scheme sources in sources_ and writes the outcome to GTK's dark-theme
 * setting through apply_gtk. The constructor notes the desktop's own value first; start_gtk then
 * reads GNOME's setting and watches the portal's bus name. When an owner appears, the follower
 * subscribes to its changes and reads its value, and when it vanishes the portal counts as stating
 * nothing. GLib's callbacks carry a bare pointer to the follower, so the destructor has to end
 * each of them.
 */
#include "platform/desktop/detail/color_scheme_follower.h"

#include "platform/desktop/main_thread.h"

namespace orvena::desktop::detail {
namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kPortalSettings = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";
constexpr const char* kColorScheme = "color-scheme";
constexpr const char* kGnomeInterface = "org.gnome.desktop.interface";
constexpr const char* kPreferDark = "gtk-application-prefer-dark-theme";

}  // namespace

std::unique_ptr<ColorSchemeFollower> ColorSchemeFollower::start_gtk() {
  assert_gtk_thread();
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return nullptr;
  std::unique_ptr<ColorSchemeFollower> follower(new ColorSchemeFollower(settings));
  follower->follow_gnome_gtk();
  follower->apply_gtk();
  // Not started for us: a desktop that has a portal runs it; one started
  // here, under a session without one, would only answer for a default.
  follower->portal_watch_ = g_bus_watch_name(
      G_BUS_TYPE_SESSION, kPortalName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection* bus, const char*, const char* owner, gpointer self) {
        static_cast<ColorSchemeFollower*>(self)->portal_appeared_gtk(bus, owner);
      },
      +[](GDBusConnection*, const char*, gpointer self) { static_cast<ColorSchemeFollower*>(self)->portal_vanished_gtk(); },
      follower.get(), nullptr);
  return follower;
}

ColorSchemeFollower::ColorSchemeFollower(GtkSettings* settings)
    : settings_(GTK_SETTINGS(g_object_ref(settings))), cancellable_(g_cancellable_new()) {
  // Read before apply_gtk first overwrites the property: the value is the last resort of
  // prefers_dark and what the destructor puts back.
  gboolean own = FALSE;
  g_object_get(settings_, kPreferDark, &own, nullptr);
  sources_.gtk_prefers_dark = own != FALSE;
}

ColorSchemeFollower::~ColorSchemeFollower() {
  // A read still under way then ends with G_IO_ERROR_CANCELLED, which tells portal_read_done not
  // to touch the follower.
  g_cancellable_cancel(cancellable_);
  g_object_unref(cancellable_);
  if (portal_watch_ != 0) g_bus_unwatch_name(portal_watch_);
  if (portal_bus_ != nullptr) {
    if (portal_signal_ != 0) g_dbus_connection_signal_unsubscribe(portal_bus_, portal_signal_);
    g_object_unref(portal_bus_);
  }
  g_free(portal_owner_);
  if (gnome_ != nullptr) {
    g_signal_handlers_disconnect_by_data(gnome_, this);
    g_object_unref(gnome_);
  }
  // GTK's setting is the process's: leave it as the desktop set it.
  g_object_set(settings_, kPreferDark, sources_.gtk_prefers_dark ? TRUE : FALSE, nullptr);
  g_object_unref(settings_);
}

void ColorSchemeFollower::follow_gnome_gtk() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return;
  // TRUE searches the parent sources too. The lookup comes before the GSettings object because
  // GLib aborts the process on a schema or key that is not installed.
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, kGnomeInterface, TRUE);
  if (schema == nullptr) return;
  // The key came with GNOME 42; older schemas have none.
  if (g_settings_schema_has_key(schema, kColorScheme)) gnome_ = g_settings_new_full(schema, nullptr, nullptr);
  g_settings_schema_unref(schema);
  if (gnome_ == nullptr) return;
  // Serves both as the signal handler and as the first read. It captures nothing, so the unary
  // plus can turn it into the plain function pointer GLib needs.
  const auto read = [](GSettings* gnome, const char*, gpointer self) {
    auto* follower = static_cast<ColorSchemeFollower*>(self);
    char* value = g_settings_get_string(gnome, kColorScheme);
    follower->sources_.gnome = gnome_color_preference(value);
    g_free(value);
    follower->apply_gtk();
  };
  // Connected before the read below: GSettings promises the signal only for a key that was read
  // while a handler was connected.
  g_signal_connect(gnome_, "changed::color-scheme", G_CALLBACK(+read), this);
  read(gnome_, kColorScheme, this);
}

void ColorSchemeFollower::portal_appeared_gtk(GDBusConnection* bus, const char* owner) {
  // Drops whatever an earlier owner left, so that two subscriptions are never held at once.
  portal_vanished_gtk();
  portal_bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
  portal_owner_ = g_strdup(owner);
  // Subscribed before the read is sent, so that a change made in between is not missed. The match
  // on kAppearance as first argument filters out other namespaces, which leaves only the key to
  // compare.
  portal_signal_ = g_dbus_connection_signal_subscribe(
      bus, owner, kPortalSettings, "SettingChanged", kPortalPath, kAppearance, G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters, gpointer self) {
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
        const char* key = nullptr;
        GVariant* value = nullptr;
        // The key is borrowed from parameters, while the value comes with a reference that is
        // dropped below. The format must fit the type, hence the check above.
        g_variant_get(parameters, "(&s&sv)", nullptr, &key, &value);
        auto* follower = static_cast<ColorSchemeFollower*>(self);
        if (g_strcmp0(key, kColorScheme) == 0) {
          // A value of another type counts as 0, which is no preference, and GNOME's setting
          // decides.
          follower->sources_.portal = portal_color_preference(portal_color_scheme_value(value).value_or(0));
          follower->apply_gtk();
        }
        g_variant_unref(value);
      },
      this, nullptr);
  read_portal_gtk(true);
}

// Also runs at the start when the name has no owner, and from portal_appeared_gtk, so it must cope
// with nothing being held. If the portal said dark and GNOME says light, the windows turn light
// here.
void ColorSchemeFollower::portal_vanished_gtk() {
  if (portal_bus_ != nullptr) {
    if (portal_signal_ != 0) g_dbus_connection_signal_unsubscribe(portal_bus_, portal_signal_);
    g_object_unref(portal_bus_);
  }
  portal_bus_ = nullptr;
  portal_signal_ = 0;
  g_free(portal_owner_);
  portal_owner_ = nullptr;
  if (sources_.portal != ColorPreference::None) {
    sources_.portal = ColorPreference::None;
    apply_gtk();
  }
}

// ReadOne first; a portal older than it answers Read only.
void ColorSchemeFollower::read_portal_gtk(bool read_one) {
  // Asking for "(v)" makes GLib report any other reply type as an error, so portal_read_gtk can
  // take the first child without a check.
  g_dbus_connection_call(portal_bus_, portal_owner_, kPortalPath, kPortalSettings, read_one ? "ReadOne" : "Read",
                         g_variant_new("(ss)", kAppearance, kColorScheme), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, cancellable_,
                         read_one ? portal_read_done<true> : portal_read_done<false>, this);
}

// The one user-data pointer carries the follower, so the template parameter remembers which method
// was called.
template <bool kReadOne>
void ColorSchemeFollower::portal_read_done(GObject* bus, GAsyncResult* result, gpointer self) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
  // Cancelled: the follower is gone.
  if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    static_cast<ColorSchemeFollower*>(self)->portal_read_gtk(reply, kReadOne);
  }
  if (reply != nullptr) g_variant_unref(reply);
  g_clear_error(&error);
}

void ColorSchemeFollower::portal_read_gtk(GVariant* reply, bool read_one) {
  if (portal_bus_ == nullptr) return;  // it went away meanwhile
  if (reply == nullptr) {
    // Any failure of ReadOne leads to one try with Read; if that fails too, sources_.portal keeps
    // its value.
    if (read_one) read_portal_gtk(false);
    return;
  }
  GVariant* value = g_variant_get_child_value(reply, 0);
  sources_.portal = portal_color_preference(portal_color_scheme_value(value).value_or(0));
  g_variant_unref(value);
  apply_gtk();
}

void ColorSchemeFollower::apply_gtk() {
  assert_gtk_thread();
  const gboolean dark = prefers_dark(sources_) ? TRUE : FALSE;
  gboolean current = FALSE;
  g_object_get(settings_, kPreferDark, &current, nullptr);
  // Written only on a difference, since setting the property notifies its listeners, and each
  // WebWindow looks up its background again on that signal.
  if ((current != FALSE) != (dark != FALSE)) g_object_set(settings_, kPreferDark, dark, nullptr);
}

}  // namespace orvena::desktop::detail
