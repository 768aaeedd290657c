// Another X client on the test's display, doing to an application's windows
// what another program may: destroy one, or have the server end the
// connection of the client that made it (as xkill does: for that client the
// display is lost).
//
//   ASSERT_TRUE(destroy_x11_window(x11_window_id(window->gtk_window())));
//   kill_x11_client(x11_window_of_process(child, "ORVENA"));
#pragma once

#include <gtk/gtk.h>
#include <sys/types.h>

#include <string>

namespace orvena::desktop::testing {

// The toplevel's X window; 0 when it has none (not realized, not X11).
unsigned long x11_window_id(GtkWindow* window);
// The shown top-level window titled `title` that the process `pid` made
// (its _NET_WM_PID); 0 when there is none.
unsigned long x11_window_of_process(pid_t pid, const std::string& title);

// Each returns once the server has done it; false when it could not.
bool destroy_x11_window(unsigned long window);
bool kill_x11_client(unsigned long window);

}  // namespace orvena::desktop::testing
