// Keeps GTK's "gtk-application-prefer-dark-theme" in step with the desktop's
// colour-scheme preference (color_scheme.h), at start and whenever it
// changes. WebKitGTK answers a page's `prefers-color-scheme` from that GTK
// setting, so every web view of the process, and the GTK parts of the
// windows, follow the desktop.
//
// The portal is watched on the session bus and read when it is there
// (ReadOne, or Read on older portals) with its SettingChanged signal; it is
// not started for us, so a portal that comes up later is picked up when its
// name appears. GNOME's setting is read where its schema has the key, and
// followed through GSettings. Created, used and destroyed on the GTK thread.
//
//   auto follower = ColorSchemeFollower::start_gtk();   // after gtk_init
#pragma once

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <memory>

#include "platform/desktop/color_scheme.h"

namespace orvena::desktop::detail {

class ColorSchemeFollower {
 public:
  // Null when GTK has no settings (no display).
  static std::unique_ptr<ColorSchemeFollower> start_gtk();
  ~ColorSchemeFollower();
  ColorSchemeFollower(const ColorSchemeFollower&) = delete;
  ColorSchemeFollower& operator=(const ColorSchemeFollower&) = delete;

 private:
  explicit ColorSchemeFollower(GtkSettings* settings);
  void follow_gnome_gtk();
  void portal_appeared_gtk(GDBusConnection* bus, const char* owner);
  void portal_vanished_gtk();
  void read_portal_gtk(bool read_one);
  template <bool kReadOne>
  static void portal_read_done(GObject* bus, GAsyncResult* result, gpointer self);
  // `reply` is null when the call failed.
  void portal_read_gtk(GVariant* reply, bool read_one);
  void apply_gtk();

  GtkSettings* settings_;
  ColorSources sources_;
  GSettings* gnome_ = nullptr;
  guint portal_watch_ = 0;
  GDBusConnection* portal_bus_ = nullptr;
  char* portal_owner_ = nullptr;
  guint portal_signal_ = 0;
  GCancellable* cancellable_ = nullptr;
};

}  // namespace orvena::desktop::detail
