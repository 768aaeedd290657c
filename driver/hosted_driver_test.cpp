// The driver as programs meet it through the audio server: devices found by
// name, the properties the server adds, global ids, notifications, the
// restart that reloads the plug-in, and the loopback end to end: what a
// client plays into "ORVENA Output" a second client records from
// "ORVENA Microphone", sample for sample, two buffers later.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "common/testing/alloc_counter.h"
#include "driver/driver_test_support.h"

namespace orvena::driver {
namespace {

using testing::address;
using testing::LoadedDriver;

constexpr auto kGlobal = kAudioObjectPropertyScopeGlobal;
constexpr auto kInput = kAudioObjectPropertyScopeInput;
constexpr auto kOutput = kAudioObjectPropertyScopeOutput;

// Each test gets its own loaded driver and server, so rates, run counters and ids left by one test
// do not reach the next. The helpers report failures without ending the test, except set_rate,
// which hands the status back to the caller.
class HostedDriver : public ::testing::Test {
 protected:
  // An unknown name fails the test but does not stop it: the caller goes on with
  // kAudioObjectUnknown, and the checks that follow fail as well.
  AudioObjectID device(const std::string& name) {
    const auto id = server().find_device(name);
    EXPECT_TRUE(id) << name;
    return id.value_or(kAudioObjectUnknown);
  }

  // Reads a property of fixed size. The server must report exactly sizeof(T) bytes, so a wrong
  // type or a list with another number of elements fails here. For a CFStringRef the caller
  // receives a reference and has to release it.
  template <class T>
  T value(AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope = kGlobal) {
    T result{};
    UInt32 size = sizeof result;
    EXPECT_EQ(server().get_property_data(object, address(selector, scope), 0, nullptr, &size, &result), 0)
        << platform::four_char_text(selector);
    EXPECT_EQ(size, sizeof result);
    return result;
  }

  std::string text(AudioObjectID object, AudioObjectPropertySelector selector) {
    const auto string = value<CFStringRef>(object, selector);
    if (string == nullptr) return {};
    // The characters belong to the CFString, so they are copied before the release.
    std::string result = CFStringGetCStringPtr(string, kCFStringEncodingUTF8);
    CFRelease(string);
    return result;
  }

  // A success status means only that the change was accepted. The new rate shows after
  // run_control_work(), so tests call that before they read it back.
  OSStatus set_rate(AudioObjectID device, Float64 rate) {
    return server().set_property_data(device, address(kAudioDevicePropertyNominalSampleRate), 0, nullptr,
                                      sizeof rate, &rate);
  }

  audioserver::AudioServer& server() { return *loaded.server; }

  // 480 frames per buffer instead of the default 512; the loopback test's own buffer constant has
  // to agree with it.
  LoadedDriver loaded{480};
};

TEST_F(HostedDriver, PublishesBothDevicesWithGlobalIds) {
  const AudioObjectID output = device("ORVENA Output");
  const AudioObjectID microphone = device("ORVENA Microphone");
  EXPECT_EQ(server().devices(), (std::vector<AudioObjectID>{microphone, output}));
  EXPECT_EQ(text(output, kAudioDevicePropertyDeviceUID), "com.orvena.microphone.output");
  EXPECT_EQ(text(microphone, kAudioObjectPropertyName), "ORVENA Microphone");

  // Object ids in values are global ids.
  const auto plug_in = server().global_id(0, kAudioObjectPlugInObject);
  // 4 is the driver's own kOutputStream; the server maps it to the id that programs see.
  const auto output_stream = server().global_id(0, 4);
  ASSERT_TRUE(plug_in && output_stream);
  // The driver calls its plug-in object 1, but to programs 1 is the system object, so the global
  // id has to differ.
  EXPECT_NE(*plug_in, kAudioObjectPlugInObject);
  EXPECT_EQ(value<AudioObjectID>(output, kAudioObjectPropertyOwner), *plug_in);
  EXPECT_EQ(value<AudioObjectID>(output, kAudioDevicePropertyStreams, kOutput), *output_stream);
  EXPECT_EQ(value<AudioObjectID>(*output_stream, kAudioObjectPropertyOwner), output);
  AudioObjectID devices[2] = {};
  UInt32 size = sizeof devices;
  ASSERT_EQ(server().get_property_data(*plug_in, address(kAudioPlugInPropertyDeviceList), 0, nullptr, &size, devices), 0);
  EXPECT_EQ(devices[0], microphone);
  EXPECT_EQ(devices[1], output);
  // The UID translation answers with the global id too.
  CFStringRef uid = CFSTR("com.orvena.microphone.output");
  AudioObjectID translated = 0;
  // The size is both input and output: it holds the byte count of the previous answer and must be
  // set to the new capacity before each call.
  size = sizeof translated;
  // The qualifier is the CFStringRef itself, so the call passes the address of the pointer and the
  // size of a pointer, not the characters and their length.
  ASSERT_EQ(server().get_property_data(*plug_in, address(kAudioPlugInPropertyTranslateUIDToDevice), sizeof uid, &uid,
                                       &size, &translated),
            0);
  EXPECT_EQ(translated, output);
}

TEST_F(HostedDriver, AddsStreamConfigurationFormatAndBufferSizeToEachDevice) {
  const AudioObjectID output = device("ORVENA Output");
  const AudioObjectID microphone = device("ORVENA Microphone");
  struct Case {
    AudioObjectID device;
    AudioObjectPropertyScope scope;
    UInt32 buffers;
  };
  // Each device is checked in both scopes, because it has a stream in only one of them. The other
  // scope must still answer, with a list of zero buffers.
  for (const Case& c : {Case{output, kOutput, 1}, Case{output, kInput, 0}, Case{microphone, kInput, 1},
                        Case{microphone, kOutput, 0}}) {
    const auto where = address(kAudioDevicePropertyStreamConfiguration, c.scope);
    UInt32 size = 0;
    // The length of an AudioBufferList depends on its number of buffers, so the size is asked for
    // first and the storage made to fit.
    ASSERT_EQ(server().get_property_data_size(c.device, where, 0, nullptr, &size), 0);
    std::vector<std::uint8_t> data(size);
    ASSERT_EQ(server().get_property_data(c.device, where, 0, nullptr, &size, data.data()), 0);
    const auto* list = reinterpret_cast<const AudioBufferList*>(data.data());
    EXPECT_EQ(list->mNumberBuffers, c.buffers);
    // An empty list has no first buffer to look at, so mBuffers[0] is read only where one is
    // expected.
    if (c.buffers == 1) {
      EXPECT_EQ(list->mBuffers[0].mNumberChannels, 2u);
    }
    // Unlike the configuration, the format property is absent, not empty, in a scope without a
    // stream.
    EXPECT_EQ(server().has_property(c.device, address(kAudioDevicePropertyStreamFormat, c.scope)), c.buffers == 1);
  }
  EXPECT_FALSE(server().has_property(output, address(kAudioDevicePropertyStreamConfiguration, kGlobal)));

  const auto format = value<AudioStreamBasicDescription>(microphone, kAudioDevicePropertyStreamFormat, kInput);
  EXPECT_EQ(format.mSampleRate, 48000.0);
  EXPECT_EQ(format.mChannelsPerFrame, 2u);
  EXPECT_EQ(value<UInt32>(output, kAudioDevicePropertyBufferFrameSize), 480u);
  const auto range = value<AudioValueRange>(output, kAudioDevicePropertyBufferFrameSizeRange);
  EXPECT_LE(range.mMinimum, 16.0);
  EXPECT_GE(range.mMaximum, 4096.0);

  // The buffer size belongs to the clock domain: both devices follow.
  const UInt32 frames = 256;
  ASSERT_EQ(server().set_property_data(output, address(kAudioDevicePropertyBufferFrameSize), 0, nullptr, 4, &frames), 0);
  // Set through the output device and read through the microphone, which shows that the value is
  // shared.
  EXPECT_EQ(value<UInt32>(microphone, kAudioDevicePropertyBufferFrameSize), 256u);
  const UInt32 too_large = 100000;
  EXPECT_NE(server().set_property_data(output, address(kAudioDevicePropertyBufferFrameSize), 0, nullptr, 4, &too_large),
            0);
}

TEST_F(HostedDriver, ARateChangeReachesBothDevicesAndTheirListeners) {
  const AudioObjectID output = device("ORVENA Output");
  const AudioObjectID microphone = device("ORVENA Microphone");
  std::vector<AudioObjectID> notified;
  for (const AudioObjectID id : {output, microphone}) {
    server().add_listener(id, address(kAudioDevicePropertyNominalSampleRate),
                          [&](AudioObjectID object, auto) { notified.push_back(object); });
  }
  // Through the device's format in its scope, as a client unit would.
  AudioStreamBasicDescription format = value<AudioStreamBasicDescription>(output, kAudioDevicePropertyStreamFormat, kOutput);
  format.mSampleRate = 44100.0;
  ASSERT_EQ(server().set_property_data(output, address(kAudioDevicePropertyStreamFormat, kOutput), 0, nullptr,
                                       sizeof format, &format),
            0);
  // The driver only queues its request to the host while the property is being set, so the old
  // rate must still be visible here. The next call runs the queued work.
  EXPECT_EQ(value<Float64>(microphone, kAudioDevicePropertyNominalSampleRate), 48000.0);
  server().run_control_work();
  EXPECT_EQ(value<Float64>(microphone, kAudioDevicePropertyNominalSampleRate), 44100.0);
  EXPECT_EQ(value<Float64>(output, kAudioDevicePropertyNominalSampleRate), 44100.0);
  // The driver asks for the requesting device first, so the order of the notifications depends on
  // which device was set. Sorting removes that, and the exact comparison still catches a missing
  // or repeated notification.
  std::sort(notified.begin(), notified.end());
  EXPECT_EQ(notified, (std::vector<AudioObjectID>{microphone, output}));
}

TEST_F(HostedDriver, RestartUnloadsAndReloadsThePlugIn) {
  const AudioObjectID output = device("ORVENA Output");
  const AudioObjectID microphone = device("ORVENA Microphone");
  // A string handed out before the restart stays valid after the unload.
  const auto name = value<CFStringRef>(output, kAudioObjectPropertyName);
  // Moves the driver off its initial 48 kHz, so that finding 48 kHz after the restart proves that
  // the state was loaded anew.
  ASSERT_EQ(set_rate(output, 44100.0), 0);
  server().run_control_work();
  // A client is left running on purpose: the restart has to cope with active I/O, and the reloaded
  // device must report that it is not running.
  auto client = server().add_render_client(output, 1, [](std::span<float>, const AudioTimeStamp&) {});
  ASSERT_TRUE(client);
  ASSERT_TRUE(server().start_client(*client));

  std::vector<AudioObjectID> gone;
  int device_list_changes = 0;
  for (const AudioObjectID id : {output, microphone}) {
    server().add_listener(id, address(kAudioDevicePropertyDeviceIsAlive), [&](AudioObjectID object, auto) {
      gone.push_back(object);
    });
  }
  server().add_listener(kAudioObjectSystemObject, address(kAudioHardwarePropertyDevices),
                        [&](AudioObjectID, auto) { ++device_list_changes; });

  ASSERT_TRUE(server().restart());
  server().run_control_work();
  std::sort(gone.begin(), gone.end());
  EXPECT_EQ(gone, (std::vector<AudioObjectID>{microphone, output}));
  EXPECT_EQ(device_list_changes, 2);  // the devices left, then came back

  // The old ids are gone, the devices are back under new ones, and the
  // plug-in starts from its initial state.
  EXPECT_FALSE(server().has_property(output, address(kAudioObjectPropertyName)));
  // A client belongs to the device it was made for and does not carry over to the new one.
  EXPECT_FALSE(server().start_client(*client));
  const AudioObjectID new_output = device("ORVENA Output");
  EXPECT_NE(new_output, output);
  EXPECT_EQ(value<Float64>(new_output, kAudioDevicePropertyNominalSampleRate), 48000.0);
  EXPECT_EQ(value<UInt32>(new_output, kAudioDevicePropertyDeviceIsRunning), 0u);
  EXPECT_STREQ(CFStringGetCStringPtr(name, kCFStringEncodingUTF8), "ORVENA Output");
  CFRelease(name);
}

// A known signal: uniform noise in [-0.9, 0.9] from a fixed seed.
std::vector<float> test_signal(std::size_t frames) {
  // Noise does not repeat as a tone would, so a shifted, dropped or doubled sample shows up in the
  // comparison. The same vector is played and compared, so the exact values the distribution
  // yields do not matter.
  std::mt19937 random(20261216);
  std::uniform_real_distribution<float> noise(-0.9f, 0.9f);
  std::vector<float> signal(frames);
  for (float& sample : signal) sample = noise(random);
  return signal;
}

class Loopback : public HostedDriver, public ::testing::WithParamInterface<Float64> {};

TEST_P(Loopback, RecordsWhatWasPlayedTwoBuffersLater) {
  const Float64 rate = GetParam();
  const UInt32 buffer = 480;
  const AudioObjectID output = device("ORVENA Output");
  const AudioObjectID microphone = device("ORVENA Microphone");
  // Set on one device and checked on the other. The 48000 case matches the initial rate and
  // returns without queuing anything; the 44100 case goes through the whole configuration change.
  ASSERT_EQ(set_rate(microphone, rate), 0);
  server().run_control_work();
  ASSERT_EQ(value<Float64>(output, kAudioDevicePropertyNominalSampleRate), rate);

  // 400 cycles of 480 frames are 192,000 frames, which take the 16,384-frame ring around more than
  // eleven times, so wrapping is tested too.
  const std::size_t cycles = 400;
  const std::vector<float> signal = test_signal(cycles * buffer);
  std::size_t played = 0;
  std::vector<float> recording;
  // Room for every sample is reserved up front. The recorder appends inside the I/O callback,
  // where a growing vector would allocate and upset the allocation count below.
  recording.reserve((cycles + 1) * buffer);
  std::vector<Float64> input_times;
  input_times.reserve(cycles + 1);

  // A mono player and a mono recorder: the server converts to and from the
  // devices' stereo frames.
  auto player = server().add_render_client(output, 1, [&](std::span<float> frames, const AudioTimeStamp&) {
    // Past the end of the signal the player writes silence, so an extra callback cannot read out
    // of bounds.
    for (float& sample : frames) sample = played < signal.size() ? signal[played++] : 0.0f;
  });
  auto recorder = server().add_capture_client(microphone, 1, [&](std::span<const float> frames,
                                                                 const AudioTimeStamp& time) {
    input_times.push_back(time.mSampleTime);
    recording.insert(recording.end(), frames.begin(), frames.end());
  });
  ASSERT_TRUE(player && recorder);
  // Both clients are started before the first step, so cycle 0 already plays and records and the
  // delay can be counted from sample 0.
  ASSERT_TRUE(server().start_client(*recorder));
  ASSERT_TRUE(server().start_client(*player));

  // Taken after all setup, so the difference covers just the I/O cycles, in which no real-time
  // allocation may happen.
  const auto allocations_before = orvena::testing::realtime_allocation_count();
  server().step(cycles);
  EXPECT_EQ(orvena::testing::realtime_allocation_count(), allocations_before);

  ASSERT_EQ(recording.size(), cycles * buffer);
  // Consecutive cycles read consecutive sample times.
  for (std::size_t c = 1; c < input_times.size(); ++c) ASSERT_EQ(input_times[c], input_times[c - 1] + buffer);
  // Input time lies one buffer before "now", output time one after.
  const std::size_t delay = 2 * buffer;
  for (std::size_t i = 0; i < delay; ++i) ASSERT_EQ(recording[i], 0.0f) << i;
  // The last 960 samples played are still on their way when the stepping ends, so the comparison
  // stops at signal[191039].
  for (std::size_t i = 0; i + delay < recording.size(); ++i) {
    // Exact equality with no tolerance: a gain or a rounding step anywhere on the way, the mono
    // and stereo conversion included, fails the test.
    ASSERT_EQ(recording[i + delay], signal[i]) << "sample " << i;
  }

  // Ends the two clients in different ways: the player is stopped, the recorder is removed while
  // still running. Both must leave their device idle, or a later start would not begin a new
  // timeline.
  ASSERT_TRUE(server().stop_client(*player));
  ASSERT_TRUE(server().remove_client(*recorder));
  EXPECT_EQ(value<UInt32>(microphone, kAudioDevicePropertyDeviceIsRunning), 0u);
  EXPECT_EQ(value<UInt32>(output, kAudioDevicePropertyDeviceIsRunning), 0u);
}

// Test names may hold only letters, digits and underscores, so the rate is cast to int first:
// 48000.0 becomes "48000Hz", without a decimal point.
INSTANTIATE_TEST_SUITE_P(Driver, Loopback, ::testing::Values(48000.0, 44100.0),
                         [](const auto& info) { return std::to_string(static_cast<int>(info.param)) + "Hz"; });

}  // namespace
}  // namespace orvena::driver
