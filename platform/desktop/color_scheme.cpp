/*
 * Turns the portal's number and GNOME's string into a three-state preference, then takes the first
 * that is not None and falls back on GTK's flag. Nothing is stored here: the caller keeps the
 * three answers in a ColorSources and asks again when one changes.
 */
#include "platform/desktop/color_scheme.h"

#include <glib.h>

namespace orvena::desktop {

ColorPreference portal_color_preference(std::uint32_t value) {
  switch (value) {
    case 1:
      return ColorPreference::Dark;
    case 2:
      return ColorPreference::Light;
    default:
      return ColorPreference::None;
  }
}

std::optional<std::uint32_t> portal_color_scheme_value(GVariant* value) {
  if (value == nullptr) return std::nullopt;
  // A reference of our own lets the loop drop each wrapper it leaves: <<uint32 2>> takes two
  // rounds to reach 2.
  g_variant_ref(value);
  while (g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(value);
    g_variant_unref(value);
    value = inner;
  }
  std::optional<std::uint32_t> scheme;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) scheme = g_variant_get_uint32(value);
  g_variant_unref(value);
  return scheme;
}

ColorPreference gnome_color_preference(std::string_view value) {
  if (value == "prefer-dark") return ColorPreference::Dark;
  if (value == "prefer-light") return ColorPreference::Light;
  return ColorPreference::None;
}

bool prefers_dark(const ColorSources& sources) {
  for (const ColorPreference stated : {sources.portal, sources.gnome}) {
    if (stated != ColorPreference::None) return stated == ColorPreference::Dark;
  }
  return sources.gtk_prefers_dark;
}

}  // namespace orvena::desktop
