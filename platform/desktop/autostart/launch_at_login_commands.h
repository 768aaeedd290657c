// The bodies of the commands "autostart_get" and "autostart_set", over any
// launch-at-login component with enable, disable and is_enabled.
//
//   bool on = autostart_get(autostart);                  // false on any error
//   Expected<bool> now = autostart_set(autostart, true);  // the state read back
#pragma once

#include <concepts>

#include "common/error.h"

namespace orvena::desktop::autostart {

template <class T>
concept LaunchAtLogin = requires(const T& component) {
  { component.enable() } -> std::same_as<Status>;
  { component.disable() } -> std::same_as<Status>;
  { component.is_enabled() } -> std::same_as<Expected<bool>>;
};

// Whether launch at login is registered; a state that cannot be read is false.
template <LaunchAtLogin Component>
bool autostart_get(const Component& component) {
  const Expected<bool> enabled = component.is_enabled();
  return enabled && *enabled;
}

// Enables or disables, then reads the state back. The component's error from
// either step is the result (the registration may already have changed).
template <LaunchAtLogin Component>
Expected<bool> autostart_set(const Component& component, bool enabled) {
  if (Status changed = enabled ? component.enable() : component.disable(); !changed) return std::move(changed).error();
  return component.is_enabled();
}

}  // namespace orvena::desktop::autostart
