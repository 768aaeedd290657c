// The status item "main": its two states (icon, tooltip, text of the on/off
// entry), what each menu entry does, and the switch between the states that
// the page asks for through "tray_set_state". The item shows what the page
// last reported; it never looks at the engine.
//
//   auto tray = build_status_item(app);                   // off, from the setup hook
//   (void)update_tray_state(app, true);                   // the page says: on
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "platform/desktop/app_handle.h"

namespace orvena::app {

inline constexpr std::string_view kTrayId = "main";
// Managed-state name of the on/off menu entry.
inline constexpr std::string_view kToggleItemState = "trayToggleItem";

inline constexpr std::string_view kToggleOffText = "Activer la réduction de bruit";
inline constexpr std::string_view kToggleOnText = "Couper la réduction de bruit";
inline constexpr std::string_view kTooltipOff = "ORVENA — réduction de bruit coupée";
inline constexpr std::string_view kTooltipOn = "ORVENA — réduction de bruit active";
inline constexpr std::string_view kShowText = "Ouvrir ORVENA";
inline constexpr std::string_view kAboutText = "À propos de ORVENA";
inline constexpr std::string_view kQuitText = "Quitter ORVENA";

// Builds the status item in the off state with its menu (toggle, separator,
// show, about, quit), registers the toggle entry as managed state and the
// item with the application. While no panel shows the item, the main window
// offers the same menu in a bar of its own; Ctrl+Q in the window quits as
// the quit entry does. Errors are the platform's.
Status build_status_item(const std::shared_ptr<desktop::AppHandle>& app);

// The menu entry `id` was chosen. Runs on the GTK thread.
void on_menu_event(desktop::AppHandle& app, std::string_view id);

// Icon, template flag, tooltip and toggle text of the state. Without a status
// item only the toggle text changes. A damaged icon or one the panel refuses
// fails the call and changes nothing else; the other failures are ignored.
Status update_tray_state(desktop::AppHandle& app, bool on);

// Seam for tests: the icon of a state as stored in the program.
Status update_tray_state_with_icon(desktop::AppHandle& app, bool on, std::span<const std::uint8_t> icon_png);

}  // namespace orvena::app
