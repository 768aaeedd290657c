// End to end through the CoreAudio stand-in: the audio server's plug-ins are
// installed as a device provider of the HAL; one program's HAL output unit
// plays a known signal into "ORVENA Output" and another's records
// "ORVENA Microphone"; the recording is the signal, sample for sample, after
// the loopback delay. The HAL's I/O threads run on the stepped host clock.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "driver/driver_test_support.h"
#include "platform/audioserver/plug_in_device_provider.h"
#include "platform/coreaudio/audio_hardware.h"
#include "platform/coreaudio/audio_unit.h"
#include "platform/coreaudio/device_provider.h"
#include "platform/coreaudio/host_time.h"

namespace orvena::driver {
namespace {

using testing::address;

std::optional<AudioObjectID> device_named(const std::string& name) {
  const auto devices_address = address(kAudioHardwarePropertyDevices);
  UInt32 size = 0;
  if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &devices_address, 0, nullptr, &size) != 0) return {};
  std::vector<AudioObjectID> devices(size / sizeof(AudioObjectID));
  if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &devices_address, 0, nullptr, &size, devices.data()) != 0) {
    return {};
  }
  for (const AudioObjectID device : devices) {
    const auto name_address = address(kAudioObjectPropertyName);
    CFStringRef device_name = nullptr;
    UInt32 name_size = sizeof device_name;
    if (AudioObjectGetPropertyData(device, &name_address, 0, nullptr, &name_size, &device_name) != 0) continue;
    const bool match = CFStringGetCStringPtr(device_name, kCFStringEncodingUTF8) == name;
    CFRelease(device_name);
    if (match) return device;
  }
  return {};
}

AudioStreamBasicDescription mono_float(Float64 rate) {
  return {rate, kAudioFormatLinearPCM, kAudioFormatFlagsNativeFloatPacked, 4, 1, 4, 1, 32, 0};
}

AudioUnit hal_unit(AudioObjectID device, bool input) {
  const AudioComponentDescription description{kAudioUnitType_Output, kAudioUnitSubType_HALOutput,
                                              kAudioUnitManufacturer_Apple, 0, 0};
  AudioUnit unit = nullptr;
  EXPECT_EQ(AudioComponentInstanceNew(AudioComponentFindNext(nullptr, &description), &unit), 0);
  EXPECT_EQ(AudioUnitInitialize(unit), 0);
  if (input) {
    const UInt32 enable = 1;
    const UInt32 disable = 0;
    EXPECT_EQ(AudioUnitSetProperty(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1, &enable, 4), 0);
    EXPECT_EQ(AudioUnitSetProperty(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Output, 0, &disable, 4), 0);
  }
  EXPECT_EQ(AudioUnitSetProperty(unit, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, &device,
                                 sizeof device),
            0);
  return unit;
}

void dispose(AudioUnit unit) {
  AudioOutputUnitStop(unit);
  AudioUnitUninitialize(unit);
  AudioComponentInstanceDispose(unit);
}

struct Player {
  std::vector<float> signal;
  std::size_t played = 0;

  // Makes `speaker` (not started) play the signal in `format`.
  void render_into(AudioUnit speaker, const AudioStreamBasicDescription& format) {
    ASSERT_EQ(AudioUnitSetProperty(speaker, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, &format,
                                   sizeof format),
              0);
    const AURenderCallbackStruct callback{&Player::render, this};
    ASSERT_EQ(AudioUnitSetProperty(speaker, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, &callback,
                                   sizeof callback),
              0);
  }

  static OSStatus render(void* self, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32, UInt32 frames,
                         AudioBufferList* data) {
    auto& player = *static_cast<Player*>(self);
    auto* out = static_cast<float*>(data->mBuffers[0].mData);
    for (UInt32 i = 0; i < frames; ++i) {
      out[i] = player.played < player.signal.size() ? player.signal[player.played++] : 0.0f;
    }
    return 0;
  }
};

struct Recorder {
  AudioUnit unit = nullptr;
  std::vector<float> buffer = std::vector<float>(ClockDomainFrames);
  std::vector<float> recording;

  static constexpr std::size_t ClockDomainFrames = 4096;

  // A unit recording `microphone` in `format` into `recording`; not started.
  void capture(AudioObjectID microphone, const AudioStreamBasicDescription& format) {
    unit = hal_unit(microphone, true);
    ASSERT_EQ(AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1, &format,
                                   sizeof format),
              0);
    const AURenderCallbackStruct callback{&Recorder::input, this};
    ASSERT_EQ(AudioUnitSetProperty(unit, kAudioOutputUnitProperty_SetInputCallback, kAudioUnitScope_Global, 0,
                                   &callback, sizeof callback),
              0);
  }

  static OSStatus input(void* self, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* time, UInt32 bus,
                        UInt32 frames, AudioBufferList*) {
    auto& recorder = *static_cast<Recorder*>(self);
    AudioBufferList list{1, {{1, static_cast<UInt32>(frames * sizeof(float)), recorder.buffer.data()}}};
    const OSStatus status = AudioUnitRender(recorder.unit, flags, time, bus, frames, &list);
    if (status != 0) return status;
    if (recorder.recording.size() + frames <= recorder.recording.capacity()) {
      recorder.recording.insert(recorder.recording.end(), recorder.buffer.begin(), recorder.buffer.begin() + frames);
    }
    return 0;
  }
};

class CoreAudioLoopback : public ::testing::TestWithParam<Float64> {
 protected:
  void SetUp() override {
    coreaudio::HostClock::instance().use_stepped();
    provider_ = std::make_shared<audioserver::PlugInDeviceProvider>(
        audioserver::AudioServerSettings{.plug_in_folder = folder_.path(), .buffer_frame_size = 480});
    coreaudio::install_providers({provider_});
  }
  void TearDown() override {
    coreaudio::install_providers({});
    provider_.reset();
  }

  testing::PlugInFolder folder_;
  std::shared_ptr<audioserver::PlugInDeviceProvider> provider_;
};

TEST_P(CoreAudioLoopback, RecordsWhatAnotherProgramPlays) {
  const Float64 rate = GetParam();
  const auto output = device_named("ORVENA Output");
  const auto microphone = device_named("ORVENA Microphone");
  ASSERT_TRUE(output && microphone);

  const auto rate_address = address(kAudioDevicePropertyNominalSampleRate);
  ASSERT_EQ(AudioObjectSetPropertyData(*microphone, &rate_address, 0, nullptr, sizeof rate, &rate), 0);
  provider_->wait_for_control_work();
  Float64 in_force = 0;
  UInt32 size = sizeof in_force;
  ASSERT_EQ(AudioObjectGetPropertyData(*output, &rate_address, 0, nullptr, &size, &in_force), 0);
  ASSERT_EQ(in_force, rate);

  std::mt19937 random(20261216);
  std::uniform_real_distribution<float> noise(-0.9f, 0.9f);
  Player player;
  player.signal.resize(static_cast<std::size_t>(rate) / 2);
  for (float& sample : player.signal) sample = noise(random);
  Recorder recorder;
  recorder.recording.reserve(player.signal.size() + static_cast<std::size_t>(rate) / 10);

  const AudioUnit speaker = hal_unit(*output, false);
  const AudioStreamBasicDescription format = mono_float(rate);
  ASSERT_NO_FATAL_FAILURE(player.render_into(speaker, format));
  ASSERT_NO_FATAL_FAILURE(recorder.capture(*microphone, format));

  ASSERT_EQ(AudioOutputUnitStart(recorder.unit), 0);
  ASSERT_EQ(AudioOutputUnitStart(speaker), 0);
  coreaudio::HostClock::instance().advance(std::chrono::milliseconds(600));
  dispose(speaker);
  dispose(recorder.unit);

  const auto& recording = recorder.recording;
  ASSERT_GT(recording.size(), player.signal.size());
  // The loopback delay: the output is written one buffer after "now", the
  // microphone reads one buffer before it.
  std::size_t delay = 0;
  while (delay < recording.size() && recording[delay] == 0.0f) ++delay;
  EXPECT_EQ(delay, 2u * 480u);
  for (std::size_t i = 0; i < player.signal.size() && delay + i < recording.size(); ++i) {
    ASSERT_EQ(recording[delay + i], player.signal[i]) << "sample " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Driver, CoreAudioLoopback, ::testing::Values(48000.0, 44100.0),
                         [](const auto& info) { return std::to_string(static_cast<int>(info.param)) + "Hz"; });

// The driven clock of the published microphone's feed: while it lives, the
// devices cycle only when it ticks, output before input, on one timeline, so
// what is played comes back exactly two cycles later whenever the ticks come;
// its slips are the devices' own. Handed back, the host clock runs them again.
TEST_F(CoreAudioLoopback, ADrivenClockRunsBothDevicesOnItsTicks) {
  constexpr UInt32 kCycle = 120;
  const auto output = device_named("ORVENA Output");
  const auto microphone = device_named("ORVENA Microphone");
  ASSERT_TRUE(output && microphone);
  const auto buffer_address = address(kAudioDevicePropertyBufferFrameSize);
  ASSERT_EQ(AudioObjectSetPropertyData(*microphone, &buffer_address, 0, nullptr, sizeof kCycle, &kCycle), 0);
  auto clock = coreaudio::drive_device_clock(*microphone);
  ASSERT_TRUE(clock) << clock.error().chain();

  Player player;
  player.signal.resize(48000);
  for (std::size_t i = 0; i < player.signal.size(); ++i) player.signal[i] = static_cast<float>(i + 1) / 65536.0f;
  Recorder recorder;
  recorder.recording.reserve(96000);
  const AudioStreamBasicDescription format = mono_float(48000.0);
  ASSERT_NO_FATAL_FAILURE(recorder.capture(*microphone, format));
  ASSERT_EQ(AudioOutputUnitStart(recorder.unit), 0);
  for (int i = 0; i < 10; ++i) (*clock)->tick_rt(kCycle);  // the microphone alone: silence
  const AudioUnit speaker = hal_unit(*output, false);
  ASSERT_NO_FATAL_FAILURE(player.render_into(speaker, format));
  ASSERT_EQ(AudioOutputUnitStart(speaker), 0);

  coreaudio::HostClock::instance().advance(std::chrono::milliseconds(100));
  EXPECT_EQ(recorder.recording.size(), 10u * kCycle) << "the host clock ran a driven device";
  for (int i = 0; i < 100; ++i) (*clock)->tick_rt(kCycle);
  ASSERT_EQ(recorder.recording.size(), 110u * kCycle);
  const std::size_t first = 10 * kCycle + 2 * kCycle;  // the loop-back's two cycles after the speaker started
  for (std::size_t i = 0; i < first; ++i) ASSERT_EQ(recorder.recording[i], 0.0f) << "sample " << i;
  for (std::size_t i = first; i < recorder.recording.size(); ++i) {
    ASSERT_EQ(recorder.recording[i], player.signal[i - first]) << "sample " << i;
  }

  const auto slips_address = address(kAudioDevicePropertyIOSlips);
  auto slips_of = [&](AudioObjectID device) {
    AudioDeviceIOSlips slips{};
    UInt32 size = sizeof slips;
    EXPECT_EQ(AudioObjectGetPropertyData(device, &slips_address, 0, nullptr, &size, &slips), 0);
    return slips;
  };
  EXPECT_EQ(slips_of(*output), (AudioDeviceIOSlips{0, 0, 0}));
  struct Heard {
    static OSStatus count(AudioObjectID, UInt32, const AudioObjectPropertyAddress*, void* self) {
      static_cast<std::atomic<int>*>(self)->fetch_add(1);
      return 0;
    }
  };
  std::atomic<int> heard{0};
  ASSERT_EQ(AudioObjectAddPropertyListener(*output, &slips_address, &Heard::count, &heard), 0);
  (*clock)->slips().glitch_rt(240, 240);  // as the feed counts a server that found it empty
  (*clock)->announce_slips_rt();
  // Told from another thread: the feed's own neither allocates nor locks.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (heard.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    coreaudio::flush_notifications();
  }
  EXPECT_EQ(heard.load(), 1);
  for (const AudioObjectID device : {*output, *microphone}) EXPECT_EQ(slips_of(device), (AudioDeviceIOSlips{1, 240, 240}));
  ASSERT_EQ(AudioObjectRemovePropertyListener(*output, &slips_address, &Heard::count, &heard), 0);

  clock->reset();
  coreaudio::HostClock::instance().advance(std::chrono::milliseconds(100));
  EXPECT_GE(recorder.recording.size(), 110u * kCycle + 4800 - kCycle) << "the host clock runs them again";
  dispose(speaker);
  dispose(recorder.unit);
}

// The published microphone made again while the engine plays on (the desktop
// had removed it): the clock is driven a second time under a running output,
// after the first capture's start had begun the plug-in's timeline anew
// (neither device ran before it). The ticks go on where they were, and the
// new capture hears the output two cycles later again, never the silence of
// a timeline that went back.
TEST_F(CoreAudioLoopback, AClockDrivenAgainUnderARunningOutputKeepsTheLoopBack) {
  constexpr UInt32 kCycle = 120;
  const auto output = device_named("ORVENA Output");
  const auto microphone = device_named("ORVENA Microphone");
  ASSERT_TRUE(output && microphone);
  const auto buffer_address = address(kAudioDevicePropertyBufferFrameSize);
  ASSERT_EQ(AudioObjectSetPropertyData(*microphone, &buffer_address, 0, nullptr, sizeof kCycle, &kCycle), 0);
  // The plug-in's timeline has run a while before anything starts.
  coreaudio::HostClock::instance().advance(std::chrono::seconds(5));
  const AudioStreamBasicDescription format = mono_float(48000.0);
  Player player;
  player.signal.resize(96000);
  for (std::size_t i = 0; i < player.signal.size(); ++i) player.signal[i] = static_cast<float>(i + 1) / 131072.0f;
  const AudioUnit speaker = hal_unit(*output, false);
  ASSERT_NO_FATAL_FAILURE(player.render_into(speaker, format));

  // Each publication: the clock driven, then its capture started, as the feed does.
  for (int publication = 0; publication < 2; ++publication) {
    SCOPED_TRACE(publication == 0 ? "first publication" : "published again");
    auto clock = coreaudio::drive_device_clock(*microphone);
    ASSERT_TRUE(clock) << clock.error().chain();
    Recorder recorder;
    recorder.recording.reserve(48000);
    ASSERT_NO_FATAL_FAILURE(recorder.capture(*microphone, format));
    ASSERT_EQ(AudioOutputUnitStart(recorder.unit), 0);
    if (publication == 0) ASSERT_EQ(AudioOutputUnitStart(speaker), 0);
    for (int i = 0; i < 100; ++i) (*clock)->tick_rt(kCycle);
    dispose(recorder.unit);
    clock->reset();
    // Heard at last: each sample is the one before it plus one step.
    const auto& heard = recorder.recording;
    ASSERT_EQ(heard.size(), 100u * kCycle);
    EXPECT_NE(heard.back(), 0.0f) << "the capture hears the output";
    for (std::size_t i = heard.size() - 10 * kCycle; i < heard.size(); ++i) {
      ASSERT_EQ(heard[i] - heard[i - 1], 1.0f / 131072.0f) << "sample " << i;
    }
    // Handed back: the host clock runs the output on its own meanwhile.
    coreaudio::HostClock::instance().advance(std::chrono::milliseconds(200));
  }
  dispose(speaker);
}

TEST(CoreAudioPlugInDevices, RestartTakesTheDevicesAwayAndBringsThemBack) {
  coreaudio::HostClock::instance().use_stepped();
  testing::PlugInFolder folder;
  auto provider = std::make_shared<audioserver::PlugInDeviceProvider>(
      audioserver::AudioServerSettings{.plug_in_folder = folder.path()});
  coreaudio::install_providers({provider});
  const auto before = device_named("ORVENA Microphone");
  ASSERT_TRUE(before);

  struct Seen {
    static OSStatus record(AudioObjectID object, UInt32, const AudioObjectPropertyAddress*, void* self) {
      static_cast<std::vector<AudioObjectID>*>(self)->push_back(object);
      return 0;
    }
  };
  std::vector<AudioObjectID> alive_changes;
  std::vector<AudioObjectID> list_changes;
  const auto alive = address(kAudioDevicePropertyDeviceIsAlive);
  const auto devices = address(kAudioHardwarePropertyDevices);
  ASSERT_EQ(AudioObjectAddPropertyListener(*before, &alive, &Seen::record, &alive_changes), 0);
  ASSERT_EQ(AudioObjectAddPropertyListener(kAudioObjectSystemObject, &devices, &Seen::record, &list_changes), 0);

  ASSERT_TRUE(provider->restart());
  coreaudio::flush_notifications();
  EXPECT_EQ(alive_changes, std::vector<AudioObjectID>{*before});
  EXPECT_FALSE(list_changes.empty());
  const auto after = device_named("ORVENA Microphone");
  ASSERT_TRUE(after);
  EXPECT_NE(*after, *before);
  const auto name = address(kAudioObjectPropertyName);
  EXPECT_FALSE(AudioObjectHasProperty(*before, &name));

  ASSERT_EQ(AudioObjectRemovePropertyListener(*before, &alive, &Seen::record, &alive_changes), 0);
  ASSERT_EQ(AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &devices, &Seen::record, &list_changes), 0);
  coreaudio::install_providers({});
}

}  // namespace
}  // namespace orvena::driver
