// Routes what GLib, GTK, WebKit's UI side and the other GLib-based
// libraries log (g_warning, g_message, g_debug …) into the program's log:
// same output, same line format, same filter. The target is the library's
// log domain ("Gtk", "GLib-GIO"); records without a domain use "glib".
//
//   route_glib_log();   // once, after log::install
#pragma once

namespace orvena::desktop {

void route_glib_log();

}  // namespace orvena::desktop
