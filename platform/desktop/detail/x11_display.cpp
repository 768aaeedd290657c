#include "platform/desktop/detail/x11_display.h"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "platform/desktop/main_thread.h"

// Last: Xlib's macros (Status, None, Bool) would clash with the names above.
#include <gdk/gdkx.h>

namespace orvena::desktop::detail {
namespace {

constexpr std::string_view kTarget = "orvena::desktop";

// Process-wide, as Xlib's handlers are. The handlers run on the thread of
// the Xlib call that met the error (the GTK thread for GDK's display), and
// may not make X requests.
struct Watch {
  std::mutex mutex;  // guards the members below; never held across an X call
  XErrorHandler gdk_errors = nullptr;  // GDK's handler, for every other error
  // Each own toplevel's X window, with the X windows inside it.
  std::map<XID, std::vector<XID>> own_windows;
  std::function<void()> on_display_lost;
};

Watch& watch() {
  static Watch instance;
  return instance;
}

int on_x_error(Display* display, XErrorEvent* error) {
  Watch& w = watch();
  XErrorHandler gdk_errors = nullptr;
  {
    std::lock_guard lock(w.mutex);
    // These two codes say the window is not there: an own window can only
    // be missing because another client destroyed it.
    if (error->error_code == BadWindow || error->error_code == BadDrawable) {
      for (const auto& [toplevel, windows] : w.own_windows) {
        if (std::ranges::find(windows, error->resourceid) != windows.end()) return 0;
      }
    }
    gdk_errors = w.gdk_errors;
  }
  return gdk_errors(display, error);
}

int on_io_error(Display* display) {
  ORVENA_ERROR(kTarget, "Lost the connection to the display", log::field("display", DisplayString(display)));
  return 0;  // the display's exit handler decides what follows
}

void on_display_gone(Display*, void*) {
  std::function<void()> lost;
  {
    std::lock_guard lock(watch().mutex);
    lost = watch().on_display_lost;
  }
  if (!lost) _exit(1);
  lost();
}

// The X window of `window` and those X made inside it (GDK's focus window
// under each toplevel): another client destroying the toplevel destroys
// them all.
std::vector<XID> x_windows_of(GdkWindow* window) {
  if (window == nullptr || !GDK_IS_X11_WINDOW(window)) return {};
  const XID xid = gdk_x11_window_get_xid(window);
  std::vector<XID> found{xid};
  Display* display = gdk_x11_display_get_xdisplay(gdk_window_get_display(window));
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, xid, &root, &parent, &children, &count) != 0 && children != nullptr) {
    found.insert(found.end(), children, children + count);
    XFree(children);
  }
  return found;
}

}  // namespace

void watch_x11_display_gtk(GdkDisplay* display, std::function<void()> on_display_lost) {
  assert_gtk_thread();
  if (!GDK_IS_X11_DISPLAY(display)) return;
  Watch& w = watch();
  std::lock_guard lock(w.mutex);
  // Once per process: the handler found then is GDK's.
  if (w.gdk_errors == nullptr) {
    w.gdk_errors = XSetErrorHandler(on_x_error);
    XSetIOErrorHandler(on_io_error);
  }
  // Instead of Xlib's exit(1): the application ends its loop itself.
  XSetIOErrorExitHandler(gdk_x11_display_get_xdisplay(display), on_display_gone, nullptr);
  w.on_display_lost = std::move(on_display_lost);
}

void unwatch_x11_display() {
  std::lock_guard lock(watch().mutex);
  watch().on_display_lost = nullptr;
}

void own_x11_window_gtk(GdkWindow* window) {
  assert_gtk_thread();
  std::vector<XID> windows = x_windows_of(window);
  if (windows.empty()) return;
  std::lock_guard lock(watch().mutex);
  watch().own_windows[windows.front()] = std::move(windows);
}

void disown_x11_window_gtk(GdkWindow* window) {
  assert_gtk_thread();
  if (window == nullptr || !GDK_IS_X11_WINDOW(window)) return;
  std::lock_guard lock(watch().mutex);
  watch().own_windows.erase(gdk_x11_window_get_xid(window));
}

}  // namespace orvena::desktop::detail
