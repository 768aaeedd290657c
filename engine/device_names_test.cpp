#include "engine/device_names.h"

#include <gtest/gtest.h>

#include "engine/settings.h"

namespace orvena::engine {
namespace {

TEST(DeviceNames, VirtualKeywordsInAnyCase) {
  const std::pair<const char*, bool> cases[] = {
      {"ORVENA Microphone", true}, {"ORVENA Output", true},     {"CABLE Output", true},
      {"BlackHole 2ch", true},     {"VB-Audio Virtual Cable", true}, {"USB Cable Mic", true},
      {"MacBook Pro Microphone", false}, {"Blue Yeti", false},   {"", false},
      {"Vİrtual", false},          {"ÉCOUTEURS", false},         {"Blac\xE2\x84\xAAhole", true},  // Kelvin sign lowers to k
      {"Call (câble virtuel)", true}, {"Sortie VIRTUELLE", true},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(is_virtual_name(name), expected) << name;
}

TEST(DeviceNames, LowerCasesUnicodeAndKeepsInvalidBytes) {
  EXPECT_EQ(to_lower_unicode("ÉCOUTEURS Ünïted"), "écouteurs ünïted");
  EXPECT_EQ(to_lower_unicode("A\xFF" "B"), "a\xFF" "b");
}

// An overlong spelling of a letter ("\xC1\x8F" for O) is not that letter: it
// is kept as bytes, so it neither lowers nor matches a keyword.
TEST(DeviceNames, OverlongFormsAreNotDecoded) {
  EXPECT_EQ(to_lower_unicode("\xC1\x81" "B"), "\xC1\x81" "b");
  EXPECT_EQ(to_lower_unicode("\xE0\x81\x81"), "\xE0\x81\x81");
  EXPECT_FALSE(is_virtual_name("\xC1\x8FRVENA Microphone"));
  EXPECT_FALSE(is_virtual_name("\xC1\x83\xC1\x81\xC1\x82\xC1\x8C\xC1\x85"));  // CABLE, overlong
}

TEST(ChannelModeText, LogForms) {
  EXPECT_EQ(to_string(ChannelMode::average()), "Average");
  EXPECT_EQ(to_string(ChannelMode::single(3)), "Single(3)");
}

}  // namespace
}  // namespace orvena::engine
