#include "platform/desktop/testing/main_loop.h"

#include <glib.h>

#include <chrono>

namespace orvena::desktop::testing {

bool spin_until(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    g_main_context_iteration(nullptr, TRUE);
  }
  return true;
}

}  // namespace orvena::desktop::testing
