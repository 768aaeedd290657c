#include "platform/coreaudio/sim/simulated_system.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/coreaudio/audio_hardware.h"
#include "platform/coreaudio/audio_unit.h"
#include "platform/coreaudio/host_time.h"
#include "platform/coreaudio/sim/sim_config.h"
#include "platform/coreaudio/sim/voice_sample.h"

namespace orvena::coreaudio::sim {
namespace {

using namespace std::chrono_literals;

// Frames the device's I/O delivers to a running output unit over `duration`.
struct FrameCounter {
  std::atomic<std::uint64_t> frames{0};
  static OSStatus render(void* ref, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32, UInt32 count,
                         AudioBufferList*) {
    static_cast<FrameCounter*>(ref)->frames += count;
    return noErr;
  }
};

class RunningOutput {
 public:
  RunningOutput(AudioDeviceID device, FrameCounter& counter, AURenderCallback proc = FrameCounter::render) {
    const AudioComponentDescription description{kAudioUnitType_Output, kAudioUnitSubType_HALOutput,
                                                kAudioUnitManufacturer_Apple, 0, 0};
    AudioComponentInstanceNew(AudioComponentFindNext(nullptr, &description), &unit_);
    AudioUnitInitialize(unit_);
    AudioUnitSetProperty(unit_, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, &device, 4);
    const AudioStreamBasicDescription format{48000, kAudioFormatLinearPCM, kAudioFormatFlagsNativeFloatPacked, 8, 1, 8,
                                             2, 32, 0};
    AudioUnitSetProperty(unit_, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, &format, 40);
    const AURenderCallbackStruct callback{proc, &counter};
    AudioUnitSetProperty(unit_, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, &callback,
                         sizeof callback);
    EXPECT_EQ(AudioOutputUnitStart(unit_), 0);
  }
  ~RunningOutput() {
    AudioOutputUnitStop(unit_);
    AudioComponentInstanceDispose(unit_);
  }

 private:
  AudioUnit unit_ = nullptr;
};

std::shared_ptr<SimulatedSystem> install(std::vector<SimulatedDeviceConfig> devices, bool loopback = false) {
  HostClock::instance().use_stepped();
  SimulatedSystemConfig config;
  config.devices = std::move(devices);
  config.loopback = loopback;
  return install_simulated_system(config);
}

TEST(SimulatedSystemTest, DriftChangesTheFramesDeliveredPerSecond) {
  auto system = install({{.name = "Nominal", .output_channels = 2, .buffer_frames = 480},
                         {.name = "Fast", .output_channels = 2, .buffer_frames = 480, .drift_ppm = 1000.0},
                         {.name = "Slow", .output_channels = 2, .buffer_frames = 480, .drift_ppm = -1000.0}});
  FrameCounter nominal, fast, slow;
  {
    RunningOutput a(system->device("Nominal")->id(), nominal);
    RunningOutput b(system->device("Fast")->id(), fast);
    RunningOutput c(system->device("Slow")->id(), slow);
    HostClock::instance().advance(10s);
  }
  EXPECT_EQ(nominal.frames, 480000U);
  // 1000 ppm over 10 s is 480 frames: one buffer more or less.
  EXPECT_EQ(fast.frames, 480480U);
  EXPECT_EQ(slow.frames, 479520U);
}

TEST(SimulatedSystemTest, StalledDeviceDeliversNoCyclesUntilResumed) {
  auto system = install({{.name = "Out", .output_channels = 2, .buffer_frames = 480}});
  FrameCounter counter;
  RunningOutput output(system->device("Out")->id(), counter);
  HostClock::instance().advance(100ms);
  EXPECT_EQ(counter.frames, 4800U);
  system->device("Out")->set_stalled(true);
  HostClock::instance().advance(100ms);
  EXPECT_EQ(counter.frames, 4800U);
  system->device("Out")->set_stalled(false);
  HostClock::instance().advance(100ms);
  EXPECT_EQ(counter.frames, 9600U);
}

OSStatus render_ramp(void* ref, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32, UInt32 frames,
                     AudioBufferList* data) {
  auto* counter = static_cast<FrameCounter*>(ref);
  auto* out = static_cast<float*>(data->mBuffers[0].mData);
  for (UInt32 f = 0; f < frames; ++f) {
    const float value = static_cast<float>(counter->frames + f) / 100000.0F;
    out[2 * f] = value;
    out[2 * f + 1] = -value;
  }
  counter->frames += frames;
  return noErr;
}

struct Capture {
  AudioUnit unit = nullptr;
  std::vector<float> samples;
  static OSStatus input(void* ref, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* time, UInt32 bus,
                        UInt32 frames, AudioBufferList*) {
    auto* capture = static_cast<Capture*>(ref);
    float buffer[2 * 4096];
    AudioBufferList list{1, {{2, frames * 8, buffer}}};
    if (AudioUnitRender(capture->unit, flags, time, bus, frames, &list) == noErr) {
      capture->samples.insert(capture->samples.end(), buffer, buffer + 2 * frames);
    }
    return noErr;
  }
};

TEST(SimulatedSystemTest, LoopbackOutputFeedsTheLoopbackMicrophone) {
  auto system = install({}, true);
  ASSERT_NE(system->device("ORVENA Output"), nullptr);
  ASSERT_NE(system->device("ORVENA Microphone"), nullptr);
  EXPECT_EQ(system->device("ORVENA Microphone")->config().transport, kAudioDeviceTransportTypeVirtual);
  Capture capture;
  capture.samples.reserve(48000);
  const AudioComponentDescription description{kAudioUnitType_Output, kAudioUnitSubType_HALOutput,
                                              kAudioUnitManufacturer_Apple, 0, 0};
  AudioComponentInstanceNew(AudioComponentFindNext(nullptr, &description), &capture.unit);
  AudioUnitInitialize(capture.unit);
  const UInt32 on = 1;
  const UInt32 off = 0;
  AudioUnitSetProperty(capture.unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1, &on, 4);
  AudioUnitSetProperty(capture.unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Output, 0, &off, 4);
  const AudioDeviceID mic = system->device("ORVENA Microphone")->id();
  AudioUnitSetProperty(capture.unit, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, &mic, 4);
  const AudioStreamBasicDescription format{48000, kAudioFormatLinearPCM, kAudioFormatFlagsNativeFloatPacked, 8, 1, 8,
                                           2, 32, 0};
  AudioUnitSetProperty(capture.unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1, &format, 40);
  const AURenderCallbackStruct callback{Capture::input, &capture};
  AudioUnitSetProperty(capture.unit, kAudioOutputUnitProperty_SetInputCallback, kAudioUnitScope_Global, 0, &callback,
                       sizeof callback);
  FrameCounter played;
  {
    RunningOutput output(system->device("ORVENA Output")->id(), played, render_ramp);
    ASSERT_EQ(AudioOutputUnitStart(capture.unit), 0);
    HostClock::instance().advance(200ms);
    AudioOutputUnitStop(capture.unit);
  }
  AudioComponentInstanceDispose(capture.unit);
  // The microphone returns the ramp in order after some leading silence. The
  // two devices run on I/O threads of their own, so in a cycle where the
  // microphone reads before the output has written it gets silence: the ramp
  // may pause, but never repeats or skips a value.
  auto first = std::find_if(capture.samples.begin(), capture.samples.end(), [](float v) { return v != 0.0F; });
  ASSERT_NE(first, capture.samples.end());
  const std::size_t start = static_cast<std::size_t>(first - capture.samples.begin());
  ASSERT_EQ(start % 2, 0U);
  float next = capture.samples[start] * 100000.0F;
  std::size_t checked = 0;
  for (std::size_t i = start; i + 1 < capture.samples.size() && checked < 1000; i += 2) {
    if (capture.samples[i] == 0.0F && capture.samples[i + 1] == 0.0F) continue;
    const float expected = next / 100000.0F;
    ASSERT_FLOAT_EQ(capture.samples[i], expected) << i;
    ASSERT_FLOAT_EQ(capture.samples[i + 1], -expected);
    next += 1.0F;
    ++checked;
  }
  EXPECT_EQ(checked, 1000U);
}

TEST(SimulatedSystemTest, WavSinkWritesWhatWasPlayedAndAWavSourcePlaysItBack) {
  const auto folder = std::filesystem::temp_directory_path() / ("orvena_sim_" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::string path = (folder / "played.wav").string();
  {
    auto system = install({{.name = "Out", .output_channels = 2, .buffer_frames = 480,
                            .sink = {.kind = SinkKind::kWav, .path = path}}});
    FrameCounter counter;
    RunningOutput output(system->device("Out")->id(), counter, render_ramp);
    HostClock::instance().advance(100ms);
  }
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(info.channels, 2);
  EXPECT_EQ(info.samplerate, 48000);
  EXPECT_EQ(info.frames, 4800);
  std::vector<float> samples(static_cast<std::size_t>(info.frames) * 2);
  sf_readf_float(file, samples.data(), info.frames);
  sf_close(file);
  EXPECT_FLOAT_EQ(samples[2 * 100], 100.0F / 100000.0F);
  EXPECT_FLOAT_EQ(samples[2 * 100 + 1], -100.0F / 100000.0F);

  auto source = make_wav_source(path);
  ASSERT_TRUE(source);
  (*source)->prepare(48000);
  float frame[2 * 4];
  (*source)->render_rt(frame, 4, 2);
  EXPECT_FLOAT_EQ(frame[2], 1.0F / 100000.0F);
  EXPECT_FLOAT_EQ(frame[3], -1.0F / 100000.0F);
  EXPECT_FALSE(make_wav_source((folder / "missing.wav").string()));
  std::filesystem::remove_all(folder);
}

TEST(SimulatedSystemTest, VoiceSampleIsDeterministicSpeechLikeAndBounded) {
  const std::vector<float> a = make_voice_with_noise(48000, 2.0);
  const std::vector<float> b = make_voice_with_noise(48000, 2.0);
  ASSERT_EQ(a.size(), 96000U);
  EXPECT_EQ(a, b);
  float peak = 0.0F;
  for (float v : a) peak = std::max(peak, std::abs(v));
  EXPECT_LE(peak, 0.45F);
  // Syllables and pauses: the loudest 50 ms is far louder than the quietest.
  double loudest = 0.0;
  double quietest = 1e9;
  for (std::size_t block = 0; block + 2400 <= a.size(); block += 2400) {
    double energy = 0.0;
    for (std::size_t i = block; i < block + 2400; ++i) energy += static_cast<double>(a[i]) * a[i];
    loudest = std::max(loudest, energy);
    quietest = std::min(quietest, energy);
  }
  EXPECT_GT(loudest, 100.0 * quietest);
  EXPECT_GT(quietest, 0.0);  // the room noise never stops
}

// A fixture that cannot be built stops the test program with the reason, in
// release builds too.
TEST(SimulatedSystemTest, UnusableTestDeviceSetDiesWithTheReason) {
  SimulatedSystemConfig config;
  config.devices.push_back({.name = "Mic", .input_channels = 1,
                            .source = {.kind = SourceKind::kWav, .path = "/nonexistent/take.wav"}});
  EXPECT_DEATH(install_simulated_system(config), "test device set cannot be created: .*take.wav");
}

TEST(SimConfigTest, ParsesTheDocumentedForm) {
  auto config = parse_sim_config(R"({
    "loopback": true,
    "devices": [
      {"name": "USB Microphone", "input_channels": 1, "sample_rate": 44100,
       "rates": [44100, 48000, [8000, 96000]], "format": "I16",
       "buffer_frames": 256, "buffer_frame_range": [32, 4096], "transport": "usb ",
       "default_input": true, "drift_ppm": 25.5,
       "source": {"type": "tone", "frequency": 1000, "level": 0.5}},
      {"name": "Speakers", "output_channels": 2, "default_output": true,
       "sink": {"type": "memory", "seconds": 3}}
    ]
  })");
  ASSERT_TRUE(config) << config.error().chain();
  EXPECT_TRUE(config->loopback);
  ASSERT_EQ(config->devices.size(), 2U);
  const SimulatedDeviceConfig& mic = config->devices[0];
  EXPECT_EQ(mic.sample_rate, 44100.0);
  ASSERT_EQ(mic.available_rates.size(), 3U);
  EXPECT_EQ(mic.available_rates[2].mMinimum, 8000.0);
  EXPECT_EQ(mic.available_rates[2].mMaximum, 96000.0);
  EXPECT_EQ(mic.format, DeviceFormat::kI16);
  EXPECT_EQ(mic.transport, kAudioDeviceTransportTypeUSB);
  EXPECT_EQ(mic.drift_ppm, 25.5);
  EXPECT_EQ(mic.source.kind, SourceKind::kTone);
  EXPECT_EQ(mic.source.frequency, 1000.0);
  EXPECT_EQ(config->devices[1].sink.kind, SinkKind::kMemory);
  EXPECT_EQ(config->devices[1].sink.seconds, 3.0);
}

TEST(SimConfigTest, RejectsWhatCannotBeSimulated) {
  const char* invalid[] = {
      R"({"devices": [{"input_channels": 1}]})",
      R"({"devices": [{"name": "x"}]})",
      R"({"devices": [{"name": "x", "input_channels": 1, "format": "U8"}]})",
      R"({"devices": [{"name": "x", "input_channels": 1, "transport": "usb"}]})",
      R"({"devices": [{"name": "x", "input_channels": 1, "buffer_frames": 8192}]})",
      R"({"devices": [{"name": "x", "input_channels": 1, "source": {"type": "wav"}}]})",
      R"({"devices": [{"name": "x", "input_channels": "one"}]})",
      R"({"devices": [)",
  };
  for (const char* text : invalid) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_sim_config(text));
  }
}

TEST(SimConfigTest, EnvironmentNamesTheDeviceFileAndFallsBackToTheBuiltInSet) {
  const auto path = std::filesystem::temp_directory_path() / ("orvena_sim_devices_" + std::to_string(::getpid()) + ".json");
  std::ofstream(path) << R"({"devices": [{"name": "Only Mic", "input_channels": 1, "source": {"type": "silence"}}]})";
  ::setenv("ORVENA_SIM_DEVICES", path.c_str(), 1);
  auto providers = default_providers();
  auto* system = dynamic_cast<SimulatedSystem*>(providers.at(0).get());
  ASSERT_NE(system, nullptr);
  ASSERT_EQ(system->devices().size(), 1U);
  EXPECT_EQ(system->devices()[0]->config().name, "Only Mic");

  ::setenv("ORVENA_SIM_DEVICES", (path.string() + ".missing").c_str(), 1);
  providers = default_providers();
  system = dynamic_cast<SimulatedSystem*>(providers.at(0).get());
  ASSERT_NE(system, nullptr);
  std::vector<std::string> names;
  for (const auto& device : system->devices()) names.push_back(device->config().name);
  EXPECT_EQ(names, (std::vector<std::string>{"Simulated Microphone", "Simulated Speakers", "ORVENA Output",
                                             "ORVENA Microphone"}));
  ::unsetenv("ORVENA_SIM_DEVICES");
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace orvena::coreaudio::sim
