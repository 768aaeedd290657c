/*
 * Checks which source wins, how each source's values map to a preference, and how portal variants
 * are unwrapped. Each test runs a table of cases through one function and prints the case's name
 * or input on failure. The functions take plain values, so no bus, settings or display is needed.
 */
#include "platform/desktop/color_scheme.h"

#include <glib.h>
#include <gtest/gtest.h>

namespace orvena::desktop {
namespace {

using enum ColorPreference;

TEST(ColorScheme, TheFirstSourceThatStatesAPreferenceDecides) {
  const struct {
    const char* name;
    ColorSources sources;
    bool dark;
  } cases[] = {
      {"portal dark over GNOME light", {Dark, Light, false}, true},
      {"portal light over GNOME dark and GTK dark", {Light, Dark, true}, false},
      {"no portal: GNOME dark", {None, Dark, false}, true},
      {"no portal: GNOME light over GTK dark", {None, Light, true}, false},
      {"neither states one: GTK dark", {None, None, true}, true},
      {"neither states one: GTK light", {None, None, false}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(prefers_dark(c.sources), c.dark) << c.name;
}

// Matching is exact: numbers other than 1 and 2, an empty string and a different capitalisation
// all give None.
TEST(ColorScheme, EachSourcesValues) {
  const struct {
    std::uint32_t value;
    ColorPreference preference;
  } portal[] = {{0, None}, {1, Dark}, {2, Light}, {3, None}, {0xffffffff, None}};
  for (const auto& c : portal) EXPECT_EQ(portal_color_preference(c.value), c.preference) << c.value;

  const struct {
    const char* value;
    ColorPreference preference;
  } gnome[] = {{"prefer-dark", Dark}, {"prefer-light", Light}, {"default", None}, {"", None}, {"Prefer-Dark", None}};
  for (const auto& c : gnome) EXPECT_EQ(gnome_color_preference(c.value), c.preference) << c.value;
}

TEST(ColorScheme, PortalValuesOfBothVersions) {
  const struct {
    const char* name;
    const char* value;  // GVariant text form
    std::optional<std::uint32_t> scheme;
  } cases[] = {
      {"ReadOne and SettingChanged", "<uint32 1>", 1u},
      {"Read wraps it once more", "<<uint32 2>>", 2u},
      {"a string", "<'prefer-dark'>", std::nullopt},
      {"a signed number", "<int32 1>", std::nullopt},
      {"a tuple", "<(uint32 1,)>", std::nullopt},
  };
  for (const auto& c : cases) {
    // With no type asked for, the text decides it: <int32 1> stays signed, so the test can see it
    // refused.
    GVariant* value = g_variant_parse(nullptr, c.value, nullptr, nullptr, nullptr);
    ASSERT_NE(value, nullptr) << c.name;
    g_variant_ref_sink(value);
    EXPECT_EQ(portal_color_scheme_value(value), c.scheme) << c.name;
    g_variant_unref(value);
  }
  // Tested apart from the table, whose loop insists on a value that is not null.
  EXPECT_EQ(portal_color_scheme_value(nullptr), std::nullopt);
}

}  // namespace
}  // namespace orvena::desktop
