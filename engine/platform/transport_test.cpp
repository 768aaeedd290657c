/*
 * Tests the two ways a microphone's transport is found: keywords in its name, and the type
 * reported by a simulated CoreAudio device. The name test needs no devices. The device test gives
 * its devices names that disagree with their reported types, so each expected value shows which
 * source was used.
 */
#include "engine/platform/transport.h"

#include <gtest/gtest.h>

#include "platform/coreaudio/audio_hardware.h"
#include "platform/coreaudio/host_time.h"
#include "platform/coreaudio/sim/simulated_system.h"

namespace orvena::engine::platform {
namespace {

namespace sim = coreaudio::sim;

// Covers each keyword group and the order between them: "USB Cable Mic" is Virtual because the
// loop-back check precedes "usb". The capital É in "INTÉGRÉ" requires lower-casing beyond ASCII.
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
    // Adds the device name to a failure message, since all cases share one assertion.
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
  // Fixes the numeric value as well as the text, so reordering the enumerators is noticed.
  EXPECT_EQ(static_cast<int>(Transport::Unknown), 5);
}

TEST(TransportTest, InputTransportReadsTheDeviceFirst) {
  coreaudio::HostClock::instance().use_stepped();
  sim::SimulatedSystemConfig config;
  // Has no keyword in its name, so the Usb result can only come from the reported type.
  config.devices.push_back({.name = "Desk Mic", .input_channels = 1, .transport = kAudioDeviceTransportTypeUSB});
  config.devices.push_back({.name = "USB Thing", .input_channels = 1, .transport = kAudioDeviceTransportTypeUnknown});
  config.devices.push_back({.name = "Dock Audio", .input_channels = 1, .transport = kAudioDeviceTransportTypeHDMI});
  // Its reported type would give Builtin, but without input channels it is not an input; the word
  // in its name decides instead.
  config.devices.push_back({.name = "Speaker Bluetooth", .output_channels = 2,
                            .transport = kAudioDeviceTransportTypeBuiltIn});
  config.devices.push_back({.name = "Headset", .input_channels = 1, .transport = kAudioDeviceTransportTypeBluetoothLE});
  auto system = sim::install_simulated_system(config);
  // Set on the installed device, so it comes after the install. The wildcard scope covers the
  // global scope that input_transport reads with. The configured type would give Bluetooth; with
  // the read failing, "Headset" contains no keyword and yields Unknown.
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
  // Two of these names belong to no installed device: "desk mic" differs in case and ends at the
  // name rules, and "BlackHole 2ch" is decided by its keyword before any lookup.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(input_transport(c.name), c.expected);
  }
}

}  // namespace
}  // namespace orvena::engine::platform
