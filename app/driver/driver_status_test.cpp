/*
 * Runs driver_status over a table of device and file states and compares the JSON the page would
 * get. Each case lays out a resource folder and a plug-in folder on disk and supplies the
 * loop-back device through fake look-ups, so the real path and version reading is exercised
 * without an audio system.
 */
#include "app/driver/driver_status.h"

#include <gtest/gtest.h>

#include "app/driver/driver_test_support.h"

namespace orvena::app::driver {
namespace {

using testing::make_bundle;
using testing::plist_with_version;
using testing::TemporaryFolder;

// Stands in for the engine's look-ups. The device is captured by value, so the function stays
// valid after this call returns. Only "ORVENA Output" maps to a differently named microphone;
// another cable gives its own name back.
LoopbackDevices devices_with(std::optional<std::string> device) {
  return {.find_virtual_cable = [device] { return device; },
          .virtual_mic_for = [](const std::string& output) {
            return output == "ORVENA Output" ? std::string("ORVENA Microphone") : output;
          }};
}

TEST(DriverStatusTest, FollowsTheDevicesTheCarriedCopyAndTheInstalledVersion) {
  const std::string v1 = plist_with_version("<string>1.0.0</string>");
  // Differs from v1 only in white space around the number, which trimming removes, so the two must
  // compare equal.
  const std::string v1_spaced = plist_with_version("<string>\n  1.0.0\n</string>");
  const std::string v2 = plist_with_version("<string>1.1.0</string>");
  const std::string no_key = "<dict></dict>";
  struct Case {
    const char* name;
    std::optional<std::string> device;
    bool carried;                             // the resource copy exists, with its executable
    std::optional<std::string> carried_plist;
    bool installed;
    // With installed true, none here means a bundle folder that has no version file.
    std::optional<std::string> installed_plist;
    const char* json;
  };
  // Without a loop-back device driver_status returns before it compares versions, so even an older
  // installed driver gives a null upgrade. Otherwise any difference means "update", in either
  // direction: 1.0.0 against 1.1.0 and the reverse. Two unreadable versions are both empty
  // optionals and so count as equal, while one unreadable version differs from a readable one.
  const std::vector<Case> cases = {
      {"no loop-back device, nothing installed", std::nullopt, true, v1, false, std::nullopt,
       R"({"device":null,"can_install":true,"mic_name":null,"upgrade":null})"},
      {"no loop-back device, old driver installed", std::nullopt, true, v2, true, v1,
       R"({"device":null,"can_install":true,"mic_name":null,"upgrade":null})"},
      {"no loop-back device, nothing carried", std::nullopt, false, std::nullopt, false, std::nullopt,
       R"({"device":null,"can_install":false,"mic_name":null,"upgrade":null})"},
      {"other cable, own driver not installed", "VB-Cable", true, v1, false, std::nullopt,
       R"({"device":"VB-Cable","can_install":true,"mic_name":"VB-Cable","upgrade":"install"})"},
      {"same version", "ORVENA Output", true, v1, true, v1,
       R"({"device":"ORVENA Output","can_install":true,"mic_name":"ORVENA Microphone","upgrade":null})"},
      {"same version written with spaces", "ORVENA Output", true, v1, true, v1_spaced,
       R"({"device":"ORVENA Output","can_install":true,"mic_name":"ORVENA Microphone","upgrade":null})"},
      {"older installed", "ORVENA Output", true, v2, true, v1,
       R"({"device":"ORVENA Output","can_install":true,"mic_name":"ORVENA Microphone","upgrade":"update"})"},
      {"newer installed", "ORVENA Output", true, v1, true, v2,
       R"({"device":"ORVENA Output","can_install":true,"mic_name":"ORVENA Microphone","upgrade":"update"})"},
      {"both versions unreadable", "ORVENA Output", true, no_key, true, std::nullopt,
       R"({"device":"ORVENA Output","can_install":true,"mic_name":"ORVENA Microphone","upgrade":null})"},
      {"installed version unreadable", "ORVENA Output", true, v1, true, no_key,
       R"({"device":"ORVENA Output","can_install":true,"mic_name":"ORVENA Microphone","upgrade":"update"})"},
      {"carried copy without executable", "BlackHole 2ch", false, v1, false, std::nullopt,
       R"({"device":"BlackHole 2ch","can_install":false,"mic_name":"BlackHole 2ch","upgrade":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryFolder resources;
    TemporaryFolder plug_ins;
    // The carried flag controls the executable alone. With it false the folder still exists, and
    // may hold a version file, yet the copy does not count as carried.
    make_bundle(resources.path() / "resources/ORVENAMicrophone.driver", c.carried_plist, c.carried);
    if (c.installed) make_bundle(plug_ins.path() / "ORVENAMicrophone.driver", c.installed_plist);
    const DriverStatus status =
        driver_status({.resource_dir = resources.path(), .plug_in_folder = plug_ins.path()}, devices_with(c.device));
    // Comparing the dumped text checks the key order and the explicit nulls as well as the values.
    EXPECT_EQ(driver_status_json(status).dump(), c.json);
  }
}

}  // namespace
}  // namespace orvena::app::driver
