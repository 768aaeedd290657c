/*
 * Acts on X windows as a client separate from the application's own GDK connection. with_display()
 * opens a connection for one piece of work, catches X errors meanwhile and turns them into false.
 * The two lookups supply window ids, with 0 for none, and the destroy and kill calls refuse 0.
 */
#include "platform/desktop/testing/x11_client.h"

#include <functional>

// Last: Xlib's macros (Status, None, Bool) would clash with names above.
#include <X11/Xatom.h>
#include <gdk/gdkx.h>

namespace orvena::desktop::testing {
namespace {

// A connection of its own, as another program has; errors (a window gone
// already) fail the call instead of ending the test.
bool with_display(const std::function<void(Display*)>& work) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  // Static because Xlib takes a plain function pointer, so the handler cannot capture a local; it
  // is therefore reset on each call. The flag and the error handler are shared by the whole
  // process, so calls must not nest or overlap.
  static bool failed = false;
  failed = false;
  XErrorHandler previous = XSetErrorHandler(+[](Display*, XErrorEvent*) {
    failed = true;
    return 0;
  });
  work(display);
  // Xlib queues requests and errors come back later. Waiting for the server here brings them in
  // while this handler is still installed; otherwise a failed destroy could pass as done.
  XSync(display, False);
  XSetErrorHandler(previous);
  XCloseDisplay(display);
  return !failed;
}

}  // namespace

unsigned long x11_window_id(GtkWindow* window) {
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
  return surface != nullptr && GDK_IS_X11_WINDOW(surface) ? gdk_x11_window_get_xid(surface) : 0;
}

unsigned long x11_window_of_process(pid_t pid, const std::string& title) {
  unsigned long found = 0;
  with_display([&](Display* display) {
    // True means that the atom is not created: 0 shows that no client has ever used the name, so
    // no window can carry a process id.
    const Atom wm_pid = XInternAtom(display, "_NET_WM_PID", True);
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    // Lists the root's direct children, which is where a top-level window sits unless a window
    // manager has put it inside a frame.
    if (wm_pid == 0 || XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0) return;
    for (unsigned int i = 0; i < count && found == 0; ++i) {
      XWindowAttributes attributes{};
      char* name = nullptr;
      const bool shown = XGetWindowAttributes(display, children[i], &attributes) != 0 &&
                         attributes.map_state == IsViewable && XFetchName(display, children[i], &name) != 0 &&
                         name != nullptr && title == name;
      if (name != nullptr) XFree(name);
      Atom type = 0;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* value = nullptr;
      if (shown && XGetWindowProperty(display, children[i], wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                                      &after, &value) == Success) {
        // Xlib hands over 32-bit properties as an array of longs, hence the unsigned long even
        // where that has 64 bits. A window without the property still gives Success, but with no
        // items.
        const bool made_by_pid = value != nullptr && format == 32 && items == 1 &&
                                 *reinterpret_cast<unsigned long*>(value) == static_cast<unsigned long>(pid);
        if (made_by_pid) found = children[i];
      }
      if (value != nullptr) XFree(value);
    }
    if (children != nullptr) XFree(children);
  });
  return found;
}

bool destroy_x11_window(unsigned long window) {
  return window != 0 && with_display([&](Display* display) { XDestroyWindow(display, window); });
}

bool kill_x11_client(unsigned long window) {
  // 0 must not get through: XKillClient reads it as AllTemporary, which concerns resources left by
  // ended clients, not a window.
  return window != 0 && with_display([&](Display* display) { XKillClient(display, window); });
}

}  // namespace orvena::desktop::testing
