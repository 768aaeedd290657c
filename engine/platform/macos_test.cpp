/*
 * Checks name classification on its own, then the device-backed functions against a simulated
 * CoreAudio system. The fixture installs seven devices before each test, mixing reported
 * transports, output-only devices and an overlong name so that each lookup meets both matches and
 * near misses. The last test installs a separate system, because it needs a loop-back microphone
 * beside the cable.
 */
#include "engine/platform/macos.h"

#include <gtest/gtest.h>

#include "audio-io/device.h"
#include "audio-io/test_support.h"

namespace orvena::engine {
namespace {

namespace sim = coreaudio::sim;

// Several names fit more than one reading, so the expected values fix the order of the groups as
// well as their keywords.
TEST(TransportFromName, KeywordGroupsInOrder) {
  const std::pair<const char*, Transport> cases[] = {
      {"AirPods Pro", Transport::Bluetooth},
      {"USB Bluetooth Headset", Transport::Bluetooth},  // Bluetooth is tested first
      {"USB Audio Device", Transport::Usb},
      {"MacBook Pro Microphone", Transport::Builtin},
      {"Micro intégré", Transport::Builtin},
      {"Studio Display Microphone", Transport::Unknown},
      {"VB-Cable", Transport::Virtual},
      {"Galaxy Buds", Transport::Bluetooth},
      {"Earbuds", Transport::Unknown},  // " buds" needs its space
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(transport_from_name(name), expected) << name;
  EXPECT_EQ(transport_name(Transport::Unknown), "unknown");
  EXPECT_EQ(transport_name(Transport::Bluetooth), "bluetooth");
}

class PlatformDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::SimulatedSystemConfig config;
    // Its name says USB while its transport type is 0, which lets the tests tell the reported type
    // from the name rules.
    config.devices.push_back({.name = "USB Mic", .input_channels = 1, .transport = 0, .default_input = true});
    config.devices.push_back({.name = "Yeti", .input_channels = 1, .transport = 'usb '});
    config.devices.push_back({.name = "HDMI Capture", .input_channels = 2, .transport = 'hdmi'});
    // Reports USB but has no input channels, so an input lookup must not find it.
    config.devices.push_back({.name = "Speakers", .output_channels = 2, .transport = 'usb ', .default_output = true});
    config.devices.push_back({.name = "CABLE Input (VB-Audio Virtual Cable)", .output_channels = 2});
    config.devices.push_back({.name = "CABLE Output (VB-Audio Virtual Cable)", .input_channels = 2});
    // Longer than the 256-byte name buffer: it counts as a device id but has no readable name.
    config.devices.push_back({.name = std::string(300, 'x'), .input_channels = 1});
    system_ = audio_io::testing::install_stepped(config);
  }
  std::shared_ptr<sim::SimulatedSystem> system_;
};

TEST_F(PlatformDevices, InputTransportReadsTheDeviceThenFallsBackToNames) {
  EXPECT_EQ(input_transport("USB Mic"), Transport::Unknown);  // transport type 0 wins over the name
  EXPECT_EQ(input_transport("Yeti"), Transport::Usb);
  EXPECT_EQ(input_transport("HDMI Capture"), Transport::Other);
  EXPECT_EQ(input_transport("Speakers"), Transport::Unknown);  // output only: name rules
  // No such device is installed, so the keyword in the name decides.
  EXPECT_EQ(input_transport("Absent USB thing"), Transport::Usb);
  // Also absent, but settled by the loop-back keyword check before any lookup.
  EXPECT_EQ(input_transport("ORVENA Microphone"), Transport::Virtual);
}

TEST_F(PlatformDevices, NamesAndIds) {
  // The device with the overlong name is included, since listing ids does not read names.
  EXPECT_EQ(audio_device_ids().size(), 7u);
  EXPECT_EQ(audio_device_name(system_->device("Yeti")->id()), "Yeti");
  EXPECT_EQ(audio_device_name(system_->device(std::string(300, 'x'))->id()), std::nullopt);
  EXPECT_EQ(audio_device_name(9999), std::nullopt);
}

TEST_F(PlatformDevices, VirtualMicForLoopbackOutputs) {
  EXPECT_EQ(virtual_mic_for("ORVENA Output"), "ORVENA Microphone");
  // The answer comes from the installed cable input, with its suffix removed.
  EXPECT_EQ(virtual_mic_for("CABLE Input (VB-Audio Virtual Cable)"), "CABLE Output");
  EXPECT_EQ(virtual_mic_for("MacBook Pro Speakers"), "MacBook Pro Speakers");
}

TEST_F(PlatformDevices, SetDefaultInputByExactName) {
  ASSERT_TRUE(set_default_input("Yeti"));
  // Reads the default through audio_io, a different route from the one that set it.
  EXPECT_EQ(audio_io::default_input_device()->audio_device_id, system_->device("Yeti")->id());
  // One capital letter differs, so nothing matches.
  const Status wrong_case = set_default_input("yeti");
  ASSERT_FALSE(wrong_case);
  EXPECT_EQ(wrong_case.error().message(), "Entrée « yeti » introuvable");
  EXPECT_FALSE(set_default_input("Speakers"));  // no input streams
}

// Both candidates are meant to be present: the cable input from the device list and the ORVENA
// microphone from the loopback option. Getting the cable's name here would mean the preference
// order was lost.
TEST(VirtualMicFor, PrefersTheProductMicrophone) {
  sim::SimulatedSystemConfig config;
  config.devices.push_back({.name = "CABLE Output (VB-Audio Virtual Cable)", .input_channels = 2});
  config.loopback = true;
  audio_io::testing::install_stepped(config);
  EXPECT_EQ(virtual_mic_for("CABLE Input (VB-Audio Virtual Cable)"), "ORVENA Microphone");
}

}  // namespace
}  // namespace orvena::engine
