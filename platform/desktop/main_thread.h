// The GTK thread: the one thread that owns GLib's default main context and
// may touch GTK, GDK and WebKit. Functions that must run there end in `_gtk`
// and start with `assert_gtk_thread()`; other threads post work to it.
//
//   post_to_gtk([window] { window->show_gtk(); });   // returns at once
#pragma once

#include <functional>

namespace orvena::desktop {

// Runs `work` on the GTK thread from the main loop, later, never inline:
// callers on the GTK thread itself get the same ordering as everyone else.
// Work posted after the loop has ended is dropped with its captures.
void post_to_gtk(std::function<void()> work);

// True on the thread that owns the default main context.
bool on_gtk_thread();

}  // namespace orvena::desktop

#ifdef NDEBUG
#define assert_gtk_thread() ((void)0)
#else
#include <cassert>
#define assert_gtk_thread() assert(::orvena::desktop::on_gtk_thread() && "GTK called off the GTK thread")
#endif
