#include "engine/platform/macos.h"

#include <gtest/gtest.h>

#include "platform/coreaudio/audio_hardware.h"
#include "platform/coreaudio/host_time.h"
#include "platform/coreaudio/sim/simulated_system.h"

namespace orvena::engine {
namespace {

namespace sim = coreaudio::sim;

TEST(TransportTest, NameRules) {
  struct Case {
    const char* name;
    Transport expected;
  };
  const Case cases[] = {
      {"AirPods Pro", Transport::Bluetooth},
      {"USB Bluetooth Headset", Transport::Bluetooth},  // the Bluetooth group comes first
      {"Galaxy Buds", Transport::Bluetooth},
      {"Earbuds", Transport::Unknown},  // " buds" needs its space
      {"Casque mains libres", Transport::Bluetooth},
      {"WH-1000XM4", Transport::Bluetooth},
      {"USB Audio Device", Transport::Usb},
      {"MacBook Pro Microphone", Transport::Builtin},
      {"Micro INTÉGRÉ", Transport::Builtin},
      {"Réseau de microphones", Transport::Builtin},
      {"Realtek Audio", Transport::Builtin},
      {"Studio Display Microphone", Transport::Unknown},
      {"VB-Cable", Transport::Virtual},
      {"USB Cable Mic", Transport::Virtual},
      {"ORVENA Microphone", Transport::Virtual},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(transport_from_name(c.name), c.expected);
  }
}

TEST(TransportTest, NamesOfTheValues) {
  EXPECT_EQ(transport_name(Transport::Builtin), "builtin");
  EXPECT_EQ(transport_name(Transport::Usb), "usb");
  EXPECT_EQ(transport_name(Transport::Bluetooth), "bluetooth");
  EXPECT_EQ(transport_name(Transport::Virtual), "virtual");
  EXPECT_EQ(transport_name(Transport::Other), "other");
  EXPECT_EQ(transport_name(Transport::Unknown), "unknown");
  EXPECT_EQ(static_cast<int>(Transport::Unknown), 5);
}

TEST(TransportTest, InputTransportReadsTheDeviceFirst) {
  coreaudio::HostClock::instance().use_stepped();
  sim::SimulatedSystemConfig config;
  config.devices.push_back({.name = "Desk Mic", .input_channels = 1, .transport = kAudioDeviceTransportTypeUSB});
  config.devices.push_back({.name = "USB Thing", .input_channels = 1, .transport = kAudioDeviceTransportTypeUnknown});
  config.devices.push_back({.name = "Dock Audio", .input_channels = 1, .transport = kAudioDeviceTransportTypeHDMI});
  config.devices.push_back({.name = "Speaker Bluetooth", .output_channels = 2,
                            .transport = kAudioDeviceTransportTypeBuiltIn});
  config.devices.push_back({.name = "Headset", .input_channels = 1, .transport = kAudioDeviceTransportTypeBluetoothLE});
  auto system = sim::install_simulated_system(config);
  system->device("Headset")->fail_property_reads(kAudioDevicePropertyTransportType, kAudioObjectPropertyScopeWildcard,
                                                 -1);
  struct Case {
    const char* name;
    Transport expected;
  };
  const Case cases[] = {
      {"Desk Mic", Transport::Usb},
      {"USB Thing", Transport::Unknown},           // transport 0 wins over the name
      {"Dock Audio", Transport::Other},
      {"Speaker Bluetooth", Transport::Bluetooth},  // output only: name rules
      {"Headset", Transport::Unknown},             // read fails: name rules
      {"desk mic", Transport::Unknown},            // names match exactly
      {"BlackHole 2ch", Transport::Virtual},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(input_transport(c.name), c.expected);
  }
}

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
    coreaudio::HostClock::instance().use_stepped();
    sim::SimulatedSystemConfig config;
    config.devices = std::move(devices);
    return sim::install_simulated_system(config);
  }
  void TearDown() override { coreaudio::fail_default_device_changes(kAudioHardwareNoError); }
};

TEST_F(DefaultInputTest, VirtualMicForTheLoopbackOutputs) {
  auto system = install({{.name = "CABLE Output (VB-Audio Virtual Cable)", .input_channels = 2},
                         {.name = "CABLE Input (VB-Audio Virtual Cable)", .output_channels = 2},
                         {.name = "MacBook Pro Speakers", .output_channels = 2}});
  EXPECT_EQ(virtual_mic_for("ORVENA Output"), "ORVENA Microphone");
  EXPECT_EQ(virtual_mic_for("CABLE Input (VB-Audio Virtual Cable)"), "CABLE Output");
  EXPECT_EQ(virtual_mic_for("MacBook Pro Speakers"), "MacBook Pro Speakers");

  install({{.name = "CABLE Output (VB-Audio Virtual Cable)", .input_channels = 2},
           {.name = "ORVENA Microphone (2)", .input_channels = 2}});
  EXPECT_EQ(virtual_mic_for("CABLE Input"), "ORVENA Microphone");

  install({{.name = "Speakers", .output_channels = 2}});
  EXPECT_EQ(virtual_mic_for("CABLE Input"), "ORVENA Microphone");
}

TEST_F(DefaultInputTest, SetDefaultInputByExactName) {
  auto system = install({{.name = "Built-in Microphone", .input_channels = 1, .default_input = true},
                         {.name = "ORVENA Microphone", .input_channels = 2},
                         {.name = "Speakers", .output_channels = 2}});
  ASSERT_TRUE(set_default_input("ORVENA Microphone"));
  EXPECT_EQ(current_default_input(), system->device("ORVENA Microphone")->id());

  auto wrong_case = set_default_input("orvena microphone");
  ASSERT_FALSE(wrong_case);
  EXPECT_EQ(wrong_case.error().message(), "Entrée « orvena microphone » introuvable");
  auto output_only = set_default_input("Speakers");
  ASSERT_FALSE(output_only);
  EXPECT_EQ(output_only.error().message(), "Entrée « Speakers » introuvable");

  coreaudio::fail_default_device_changes(kAudioHardwareIllegalOperationError);
  auto refused = set_default_input("Built-in Microphone");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "CoreAudio a refusé le changement de micro par défaut (code 1852797029)");
  EXPECT_EQ(current_default_input(), system->device("ORVENA Microphone")->id());
}

TEST_F(DefaultInputTest, DeviceIdsAndNames) {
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
}  // namespace orvena::engine
