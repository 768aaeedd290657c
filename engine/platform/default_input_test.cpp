/*
 * Runs the default-input functions and the property readers against a simulated CoreAudio system.
 * Each test installs its own device list, calls the function under test, then compares the
 * returned name, error text or resulting default device. Installing again within a test replaces
 * the devices seen by later calls. Refused changes are provoked through a CoreAudio-wide switch
 * that the fixture resets after each test.
 */
#include "engine/platform/default_input.h"

#include <gtest/gtest.h>

#include "engine/platform/device_properties.h"
#include "platform/coreaudio/audio_hardware.h"
#include "platform/coreaudio/host_time.h"
#include "platform/coreaudio/sim/simulated_system.h"

namespace orvena::engine::platform {
namespace {

namespace sim = coreaudio::sim;

// Reads the default back from CoreAudio itself, so a test checks the system's state and not just
// the status set_default_input returned.
std::uint32_t current_default_input() {
  const AudioObjectPropertyAddress address{kAudioHardwarePropertyDefaultInputDevice, kAudioObjectPropertyScopeGlobal,
                                           kAudioObjectPropertyElementMain};
  AudioDeviceID id = 0;
  UInt32 size = sizeof id;
  EXPECT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &size, &id), 0);
  return id;
}

class DefaultInputTest : public ::testing::Test {
 protected:
  std::shared_ptr<sim::SimulatedSystem> install(std::vector<sim::SimulatedDeviceConfig> devices) {
    // The clock is put in stepped mode before the simulated system is installed.
    coreaudio::HostClock::instance().use_stepped();
    sim::SimulatedSystemConfig config;
    config.devices = std::move(devices);
    return sim::install_simulated_system(config);
  }
  // The forced failure is set through a free function, not on the system a test installed, so it
  // is cleared here to keep it from reaching the next test.
  void TearDown() override { coreaudio::fail_default_device_changes(kAudioHardwareNoError); }
};

TEST_F(DefaultInputTest, VirtualMicForTheLoopbackOutputs) {
  // The cable input must be found among an output of similar name and plain speakers, and its
  // parenthesised suffix cut off.
  auto system = install({{.name = "CABLE Output (VB-Audio Virtual Cable)", .input_channels = 2},
                         {.name = "CABLE Input (VB-Audio Virtual Cable)", .output_channels = 2},
                         {.name = "MacBook Pro Speakers", .output_channels = 2}});
  EXPECT_EQ(virtual_mic_for("ORVENA Output"), "ORVENA Microphone");
  EXPECT_EQ(virtual_mic_for("CABLE Input (VB-Audio Virtual Cable)"), "CABLE Output");
  EXPECT_EQ(virtual_mic_for("MacBook Pro Speakers"), "MacBook Pro Speakers");

  // The ORVENA microphone is listed second yet must win; its " (2)" suffix is cut like the
  // cable's.
  install({{.name = "CABLE Output (VB-Audio Virtual Cable)", .input_channels = 2},
           {.name = "ORVENA Microphone (2)", .input_channels = 2}});
  EXPECT_EQ(virtual_mic_for("CABLE Input"), "ORVENA Microphone");

  // With no input device at all, a cable output still gets the fixed microphone name.
  install({{.name = "Speakers", .output_channels = 2}});
  EXPECT_EQ(virtual_mic_for("CABLE Input"), "ORVENA Microphone");
}

TEST_F(DefaultInputTest, SetDefaultInputByExactName) {
  auto system = install({{.name = "Built-in Microphone", .input_channels = 1, .default_input = true},
                         {.name = "ORVENA Microphone", .input_channels = 2},
                         {.name = "Speakers", .output_channels = 2}});
  ASSERT_TRUE(set_default_input("ORVENA Microphone"));
  EXPECT_EQ(current_default_input(), system->device("ORVENA Microphone")->id());

  // Differs from an installed device only in case, which is enough to miss.
  auto wrong_case = set_default_input("orvena microphone");
  ASSERT_FALSE(wrong_case);
  EXPECT_EQ(wrong_case.error().message(), "Entrée « orvena microphone » introuvable");
  // The name exists, but the device has no input streams, so it is reported exactly like an absent
  // one.
  auto output_only = set_default_input("Speakers");
  ASSERT_FALSE(output_only);
  EXPECT_EQ(output_only.error().message(), "Entrée « Speakers » introuvable");

  // From here CoreAudio refuses the change; the number in the expected message is this constant
  // printed in decimal.
  coreaudio::fail_default_device_changes(kAudioHardwareIllegalOperationError);
  auto refused = set_default_input("Built-in Microphone");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "CoreAudio a refusé le changement de micro par défaut (code 1852797029)");
  // The refused call must leave the earlier default in place.
  EXPECT_EQ(current_default_input(), system->device("ORVENA Microphone")->id());
}

TEST_F(DefaultInputTest, DeviceIdsAndNames) {
  // The names probe the 256-byte buffer: 255 letters plus the terminating zero just fit, 256
  // letters do not. The first name checks that a UTF-16 source comes back as UTF-8.
  auto system = install({{.name = "Micro intégré", .name_utf16 = true, .input_channels = 1},
                         {.name = std::string(256, 'x'), .input_channels = 1},
                         {.name = std::string(255, 'y'), .input_channels = 1}});
  const auto ids = audio_device_ids();
  ASSERT_EQ(ids.size(), 3U);
  EXPECT_EQ(audio_device_name(ids[0]), "Micro intégré");
  EXPECT_EQ(audio_device_name(ids[1]), std::nullopt);
  EXPECT_EQ(audio_device_name(ids[2]), std::string(255, 'y'));
  EXPECT_EQ(audio_device_name(999999), std::nullopt);
}

}  // namespace
}  // namespace orvena::engine::platform
