/*
 * Queues work on the default main context as a one-shot source; its destroy notify frees the boxed
 * callable, whether it ran or not.
 */
#include "platform/desktop/main_thread.h"

#include <glib.h>

#include <memory>

namespace orvena::desktop {

void post_to_gtk(std::function<void()> work) {
  auto* boxed = new std::function<void()>(std::move(work));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Removing the source limits the work to one run.
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

bool on_gtk_thread() { return g_main_context_is_owner(g_main_context_default()) != 0; }

}  // namespace orvena::desktop
