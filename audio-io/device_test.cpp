/*
 * Checks device enumeration, names and configurations against a simulated CoreAudio system. The
 * fixture installs the same six devices before each test, and tests look them up by name to get
 * their ids. Failures are provoked by making a simulated device refuse a given property, after
 * which the exact error text is compared. The configuration tests also end by checking that no
 * audio unit is left alive.
 */
#include "audio-io/device.h"

#include <gtest/gtest.h>

#include "audio-io/test_support.h"
#include "platform/coreaudio/audio_unit.h"

namespace orvena::audio_io {
namespace {

using testing::sim::DeviceFormat;
using testing::sim::SimulatedDeviceConfig;

// The devices are chosen for the branches they reach: two with default flags, one in 24-bit
// format, and three whose names take different read paths. Their order matters, because
// EnumerationAndDefaults expects the microphone first.
class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::sim::SimulatedSystemConfig config;
    config.devices.push_back({.name = "Studio Mic", .input_channels = 2,
                              .available_rates = {{44100, 44100}, {48000, 48000}}, .format = DeviceFormat::kI16,
                              .min_buffer_frames = 64, .max_buffer_frames = 2048, .default_input = true});
    config.devices.push_back({.name = "Speakers", .output_channels = 2, .default_output = true});
    config.devices.push_back({.name = "Interface 24", .input_channels = 4, .available_rates = {{8000, 192000}},
                              .format = DeviceFormat::kI24});
    // name_utf16 makes the simulated string offer no direct UTF-8 pointer, which forces
    // Device::name onto its copying path.
    config.devices.push_back({.name = "Micro intégré", .name_utf16 = true, .input_channels = 1});
    config.devices.push_back({.name = std::string(255, 'n'), .name_utf16 = true, .input_channels = 1});
    config.devices.push_back({.name = std::string(300, 'p'), .input_channels = 1});
    system_ = testing::install_stepped(config);
  }
  // Built with is_default false even for the default devices; a test that needs the flag
  // constructs its Device by hand. The name has to exist in the configuration, since the lookup
  // result is dereferenced unchecked.
  Device device(const char* name) { return Device{system_->device(name)->id(), false}; }
  Device device(const std::string& name) { return device(name.c_str()); }

  std::shared_ptr<testing::sim::SimulatedSystem> system_;
};

TEST_F(DeviceTest, EnumerationAndDefaults) {
  auto devices = Devices::create();
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->ids.size(), 6U);
  EXPECT_EQ(devices->ids[0], system_->device("Studio Mic")->id());
  // Device equality covers is_default as well as the id, so these lines also prove that the flag
  // is set.
  EXPECT_EQ(default_input_device(), (Device{system_->device("Studio Mic")->id(), true}));
  EXPECT_EQ(default_output_device(), (Device{system_->device("Speakers")->id(), true}));
}

TEST_F(DeviceTest, NamesByBothReadPaths) {
  struct Case {
    std::string device;
    // An empty optional means that reading the name has to fail.
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"Studio Mic", "Studio Mic"},
      {"Micro intégré", "Micro intégré"},              // copied: no UTF-8 pointer
      {std::string(255, 'n'), std::nullopt},            // copy needs 256 bytes with its terminator
      {std::string(300, 'p'), std::string(300, 'p')},  // the direct pointer has no length limit
  };
  for (const Case& c : cases) {
    // Shortened so that the 255 and 300 character names do not flood the failure output.
    SCOPED_TRACE(c.device.substr(0, 20));
    auto name = device(c.device).name();
    if (c.name) {
      ASSERT_TRUE(name);
      EXPECT_EQ(*name, *c.name);
    } else {
      ASSERT_FALSE(name);
      EXPECT_EQ(name.error().to_string(),
                "A backend-specific error has occurred: core foundation failed to return device name string");
    }
  }
  // An id that was not taken from the simulated system has to give an error instead of an empty
  // name.
  EXPECT_FALSE((Device{424242, false}.name()));
}

TEST_F(DeviceTest, SupportedConfigsOnePerRateRange) {
  auto mic = supported_configs(device("Studio Mic"), kAudioObjectPropertyScopeInput);
  ASSERT_TRUE(mic);
  const auto range = SupportedBufferSize::Range(64, 2048);
  // The microphone has two rate pairs, so two entries are expected, in the configured order. Both
  // carry the same channel count and the same 64 to 2048 buffer range, and both say F32 although
  // the device runs in 16-bit.
  EXPECT_EQ(*mic, (std::vector<SupportedStreamConfigRange>{{2, 44100, 44100, range, SampleFormat::F32},
                                                           {2, 48000, 48000, range, SampleFormat::F32}}));
  // The microphone has no output channels, which has to be an empty list and not an error.
  auto no_output = supported_configs(device("Studio Mic"), kAudioObjectPropertyScopeOutput);
  ASSERT_TRUE(no_output);
  EXPECT_TRUE(no_output->empty());
  // A 24-bit device is listed as F32 all the same.
  auto interface = supported_configs(device("Interface 24"), kAudioObjectPropertyScopeInput);
  ASSERT_TRUE(interface);
  ASSERT_EQ(interface->size(), 1U);
  EXPECT_EQ((*interface)[0].min_sample_rate, 8000U);
  EXPECT_EQ((*interface)[0].max_sample_rate, 192000U);
  // Each successful query opened a temporary unit, so a count of zero shows that all of them were
  // disposed.
  EXPECT_EQ(coreaudio::live_audio_units(), 0U);
}

TEST_F(DeviceTest, DefaultConfigFormatsAndFailures) {
  auto mic = default_config(device("Studio Mic"), kAudioObjectPropertyScopeInput);
  ASSERT_TRUE(mic);
  // Unlike supported_configs, default_config reports the device's own format, hence I16 here.
  EXPECT_EQ(*mic, (SupportedStreamConfig{2, 48000, SupportedBufferSize::Range(64, 2048), SampleFormat::I16}));
  auto speakers = default_config(Device{system_->device("Speakers")->id(), true}, kAudioObjectPropertyScopeOutput);
  ASSERT_TRUE(speakers);
  EXPECT_EQ(speakers->sample_format, SampleFormat::F32);

  struct Case {
    const char* name;
    // The status that reading the stream format should fail with; empty leaves the read working,
    // so the failure has to come from the device's format itself.
    std::optional<OSStatus> injected;
    const char* device;
    std::string text;
  };
  // The rows cover each way default_config can fail while reading the format: an unmapped format,
  // format statuses, a lost connection and any other status. The last shows -1 as a plain number
  // because its bytes are not printable.
  const Case cases[] = {
      {"24-bit device", std::nullopt, "Interface 24", "The requested stream type is not supported by the device."},
      {"format not supported", -10868, "Studio Mic", "The requested stream type is not supported by the device."},
      {"codec state error", '!stt', "Studio Mic", "The requested stream type is not supported by the device."},
      {"no connection", -10876, "Studio Mic",
       "The requested device is no longer available. For example, it has been unplugged."},
      {"other status", -1, "Studio Mic", "A backend-specific error has occurred: -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto* sim_device = system_->device(c.device);
    if (c.injected) sim_device->fail_property_reads(kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeInput, *c.injected);
    auto config = default_config(device(c.device), kAudioObjectPropertyScopeInput);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().to_string(), c.text);
    // Several rows share the microphone, so an injected failure has to be removed before the next
    // row runs.
    sim_device->clear_property_failures();
  }
  EXPECT_EQ(coreaudio::live_audio_units(), 0U);
}

TEST_F(DeviceTest, FailingRateListGivesStatusText) {
  // The rates are read after the stream layout and before a unit is opened, so this failure ends
  // supported_configs midway. The status has four printable bytes, so the text shows both the code
  // and its number.
  system_->device("Studio Mic")->fail_property_reads(kAudioDevicePropertyAvailableNominalSampleRates,
                                                      kAudioObjectPropertyScopeWildcard, '!dev');
  auto configs = supported_configs(device("Studio Mic"), kAudioObjectPropertyScopeInput);
  ASSERT_FALSE(configs);
  EXPECT_EQ(configs.error().to_string(), "A backend-specific error has occurred: '!dev' (560227702)");
}

}  // namespace
}  // namespace orvena::audio_io
