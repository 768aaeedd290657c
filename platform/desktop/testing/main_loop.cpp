#include "platform/desktop/testing/main_loop.h"

#include <glib.h>

#include <chrono>

namespace orvena::desktop::testing {

bool spin_until(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Some conditions change without an event on this context (another
  // thread, a process); the tick wakes the loop to look again, and lets the
  // bound be checked when nothing else happens at all.
  const guint tick = g_timeout_add(20, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool reached = true;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) {
      reached = false;
      break;
    }
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  return reached;
}

}  // namespace orvena::desktop::testing
