// What the X server does to the application from outside, taken from GDK,
// which ends the process at once (status 1, nothing given back) on an X
// error it did not expect and when the connection to the display ends. Two
// of these are no fault of the program, and the application decides how it
// ends instead:
//   - another client destroyed one of its windows: the server then answers
//     the requests already on their way about that window with errors
//     (BadWindow, BadDrawable), which are dropped; the window hears of its
//     end from GDK itself (DestroyNotify, GTK's "destroy-event");
//   - the connection to the display ended (the X server went away, xkill):
//     `on_display_lost` is called, and Xlib's calls on the dead connection
//     return at once until the loop has ended.
// Every other X error still goes to GDK. Nothing is done for a display that
// is not X11.
//
//   detail::watch_x11_display_gtk(gdk_display_get_default(), [] { post_to_gtk(end_the_loop); });
//   detail::own_x11_window_gtk(gtk_widget_get_window(toplevel));   // once it is realized
#pragma once

#include <gdk/gdk.h>

#include <functional>

namespace orvena::desktop::detail {

// Installs the handlers on `display`; a later call (a later application in
// the same process) replaces the callback. `on_display_lost` runs on the
// thread that met the end of the connection, inside Xlib: it may not touch
// GTK or X.
void watch_x11_display_gtk(GdkDisplay* display, std::function<void()> on_display_lost);
// The callback's owner is going: a lost display then ends the process with
// status 1, as Xlib would.
void unwatch_x11_display();

// An X window of the application's own, realized: errors about it once
// another client destroyed it are dropped. Forgotten before it is destroyed.
void own_x11_window_gtk(GdkWindow* window);
void disown_x11_window_gtk(GdkWindow* window);

}  // namespace orvena::desktop::detail
