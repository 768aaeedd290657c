// The bodies of the commands "autostart_get" and "autostart_set", over the
// launch-at-login plug-in.
//
//   bool on = autostart_get(autostart);                  // false on any error
//   Expected<bool> now = autostart_set(autostart, true);  // the state read back
#pragma once

#include "common/error.h"
#include "platform/desktop/plugins.h"

namespace orvena::desktop::autostart {

// Whether launch at login is registered; a state that cannot be read is false.
inline bool autostart_get(const Autostart& component) {
  const Expected<bool> enabled = component.is_enabled();
  return enabled && *enabled;
}

// Enables or disables, then reads the state back. The component's error from
// either step is the result (the registration may already have changed).
inline Expected<bool> autostart_set(const Autostart& component, bool enabled) {
  if (Status changed = enabled ? component.enable() : component.disable(); !changed) return std::move(changed).error();
  return component.is_enabled();
}

}  // namespace orvena::desktop::autostart
