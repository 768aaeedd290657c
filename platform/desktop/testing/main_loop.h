// Waiting on the GTK thread in tests: the default main context keeps turning
// (so the application, WebKit and the bus answer) until a condition holds.
//
//   ASSERT_TRUE(spin_until([&] { return done; }));
#pragma once

#include <functional>

namespace orvena::desktop::testing {

// Iterates the default main context until `done` or a generous bound; the
// bound only keeps a broken test from hanging, the verdict is `done`.
bool spin_until(const std::function<bool()>& done);

}  // namespace orvena::desktop::testing
