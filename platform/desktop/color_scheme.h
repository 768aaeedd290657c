// The colour scheme the desktop asks applications for, as a Linux desktop
// states it in its three places, and the one decision the windows follow:
// the XDG desktop portal's "org.freedesktop.appearance" "color-scheme" (read
// over the session bus), GNOME's "org.gnome.desktop.interface"
// "color-scheme", and GTK's own "gtk-application-prefer-dark-theme" as the
// desktop left it (settings.ini, XSETTINGS). The first that states a
// preference decides; "no preference" defers to the next one.
//
//   ColorSources sources{.portal = portal_color_preference(1),
//                        .gnome = gnome_color_preference("default"),
//                        .gtk_prefers_dark = false};
//   bool dark = prefers_dark(sources);   // true: the portal asks for dark
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

typedef struct _GVariant GVariant;

namespace orvena::desktop {

enum class ColorPreference { None, Dark, Light };

// The portal's value: 1 prefer dark, 2 prefer light; 0 (no preference) and
// values the portal may add later state none.
ColorPreference portal_color_preference(std::uint32_t value);

// The value as the portal sends it: in a variant (ReadOne's reply and the
// SettingChanged signal) or in a variant in a variant (the older Read's
// reply). None when it is not an unsigned 32-bit number.
std::optional<std::uint32_t> portal_color_scheme_value(GVariant* value);

// GNOME's value: "prefer-dark", "prefer-light"; "default" and anything else
// state none.
ColorPreference gnome_color_preference(std::string_view value);

struct ColorSources {
  ColorPreference portal = ColorPreference::None;  // also when no portal answers
  ColorPreference gnome = ColorPreference::None;   // also when the setting does not exist
  bool gtk_prefers_dark = false;                   // GTK's own setting, before we change it
};

bool prefers_dark(const ColorSources& sources);

}  // namespace orvena::desktop
