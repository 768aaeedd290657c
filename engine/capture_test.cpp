/*
 * Runs the audio input code against simulated CoreAudio devices on a clock that the tests step by
 * hand, so nothing depends on real hardware or timing. A test describes a system, installs it,
 * then opens a stream, starts a recorder or asks for device lists. Samples are fed to the
 * microphone first and reach the code under test as the clock advances; the ring, the finished
 * take and the shared counters are then checked. Device references come out of the installed
 * system, so it is kept alive while they are used.
 */
#include "engine/capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "audio-io/test_support.h"
#include "common/log.h"
#include "engine/testing/clock_driver.h"

namespace orvena::engine {
namespace {

namespace sim = coreaudio::sim;
using namespace std::chrono_literals;

sim::SimulatedDeviceConfig fed_input(const char* name, UInt32 channels, sim::DeviceFormat format = sim::DeviceFormat::kF32,
                                     double rate = 48000) {
  return {.name = name, .input_channels = channels, .sample_rate = rate, .format = format,
          .source = {.kind = sim::SourceKind::kFed}};
}

// One device buffer (512 frames at 48 kHz) of the same interleaved frame,
// captured through build_input_stream into a ring of `ring_size` samples.
struct CaptureRun {
  std::vector<float> mono;
  // Shared with the stream, so the counters can still be read after the stream is gone at the end
  // of capture_frames.
  std::shared_ptr<AtomicMetrics> metrics = std::make_shared<AtomicMetrics>();
  std::shared_ptr<StreamHealth> health = std::make_shared<StreamHealth>();
};

// Feeds 512 frames, opens the stream, steps the clock by one buffer and drains the ring. On a
// failed build the run comes back with an empty mono, which the size checks in the tests then
// report.
CaptureRun capture_frames(sim::SimulatedDeviceConfig device, std::vector<float> frame, ChannelMode mode,
                          std::size_t ring_size = 4800) {
  sim::SimulatedSystemConfig config;
  config.devices.push_back(device);
  auto system = audio_io::testing::install_stepped(config);
  sim::SimulatedDevice& mic = *system->device(device.name);
  std::vector<float> interleaved;
  for (int i = 0; i < 512; ++i) interleaved.insert(interleaved.end(), frame.begin(), frame.end());
  mic.feed(interleaved);

  CaptureRun run;
  auto [producer, consumer] = make_spsc_ring<float>(ring_size);
  auto built = build_input_stream(audio_io::Device{mic.id(), false}, std::move(producer), run.metrics, run.health, mode);
  // EXPECT rather than ASSERT: a fatal gtest assertion returns without a value, which does not
  // compile in a function that returns CaptureRun.
  EXPECT_TRUE(built) << (built ? "" : built.error().chain());
  if (!built) return run;
  // 512 / 48000 s is 10 666.67 µs; rounding up takes the clock just past the end of the buffer,
  // where 10 666 would stop short of it.
  audio_io::testing::advance(std::chrono::microseconds(10'667));  // one 512-frame buffer
  run.mono.resize(consumer.available());
  consumer.pop(run.mono);
  return run;
}

TEST(CaptureCallback, ChannelSelectionAndConversionTable) {
  // The sum of inf and -inf is NaN, and big + big overflows to infinity; both have to reach the
  // ring as 0.
  const float inf = std::numeric_limits<float>::infinity();
  const float big = std::numeric_limits<float>::max();
  struct Case {
    const char* name;
    UInt32 channels;
    sim::DeviceFormat format;
    std::vector<float> frame;
    ChannelMode mode;
    float expected;
  };
  // Expected values are exact. An index past the last channel falls back to what average mode
  // does: the mean for two channels (0.5 and -0.25 give 0.125), channel 0 for four. The i16 rows
  // show the uneven range: -1 is -32768 / 32768, while +1 ends at 32767 / 32768 =
  // 0.999969482421875.
  const Case cases[] = {
      {"mono passes through", 1, sim::DeviceFormat::kF32, {0.3f}, ChannelMode::average(), 0.3f},
      {"stereo average", 2, sim::DeviceFormat::kF32, {0.5f, -0.25f}, ChannelMode::average(), 0.125f},
      {"stereo right channel", 2, sim::DeviceFormat::kF32, {0.5f, -0.25f}, ChannelMode::single(1), -0.25f},
      {"stereo index 2 averages", 2, sim::DeviceFormat::kF32, {0.5f, -0.25f}, ChannelMode::single(2), 0.125f},
      {"four channels take channel 0", 4, sim::DeviceFormat::kF32, {0.1f, 0.2f, 0.3f, 0.4f}, ChannelMode::average(),
       0.1f},
      {"four channels, index 3", 4, sim::DeviceFormat::kF32, {0.1f, 0.2f, 0.3f, 0.4f}, ChannelMode::single(3), 0.4f},
      {"four channels, index 7", 4, sim::DeviceFormat::kF32, {0.1f, 0.2f, 0.3f, 0.4f}, ChannelMode::single(7), 0.1f},
      {"+inf and -inf average to silence", 2, sim::DeviceFormat::kF32, {inf, -inf}, ChannelMode::average(), 0.0f},
      {"overflowing sum is silence", 2, sim::DeviceFormat::kF32, {big, big}, ChannelMode::average(), 0.0f},
      {"i16 full scale negative", 1, sim::DeviceFormat::kI16, {-1.0f}, ChannelMode::average(), -1.0f},
      {"i16 largest positive", 1, sim::DeviceFormat::kI16, {1.0f}, ChannelMode::average(), 0.999969482421875f},
  };
  for (const Case& c : cases) {
    const CaptureRun run = capture_frames(fed_input("Mic", c.channels, c.format), c.frame, c.mode);
    ASSERT_EQ(run.mono.size(), 512u) << c.name;
    EXPECT_EQ(run.mono[0], c.expected) << c.name;
    EXPECT_EQ(run.mono[511], c.expected) << c.name;
    // Counted in frames, so the value is 512 for one, two or four channels.
    EXPECT_EQ(run.health->input_buffer_frames.load(), 512u) << c.name;
  }
}

TEST(CaptureCallback, FullRingLosesTheRestOnceCounted) {
  // 512 mono samples meet a ring of 100: 100 go in and 412 are lost, yet both counters rise by
  // one, since they count the event and not the samples.
  const CaptureRun run = capture_frames(fed_input("Mic", 1), {0.2f}, ChannelMode::average(), 100);
  EXPECT_EQ(run.mono.size(), 100u);
  EXPECT_EQ(run.metrics->dropped.load(), 1u);
  EXPECT_EQ(run.metrics->overruns.load(), 1u);
  EXPECT_GT(run.health->input_latency_us.load(), 10'000u);  // the buffer's duration
}

TEST(InputDevices, SelectionAndLists) {
  sim::SimulatedSystemConfig config;
  config.devices.push_back({.name = "Speakers", .output_channels = 2, .default_output = true});
  config.devices.push_back(fed_input("BlackHole 2ch", 2));
  config.devices.push_back(fed_input("USB Mic", 1));
  config.devices.push_back(fed_input("USB Mic", 1));
  config.loopback = true;
  auto system = audio_io::testing::install_stepped(config);
  const auto id = [&](const char* name) { return system->device(name)->id(); };

  auto named = find_input_device(std::string("BlackHole 2ch"));
  ASSERT_TRUE(named);
  EXPECT_EQ(*named, (audio_io::Device{id("BlackHole 2ch"), false}));
  // Names match exactly: "usb mic" differs from a present device in case alone, and "Speakers"
  // exists but has no input channels.
  for (const char* missing : {"usb mic", "Speakers", ""}) {
    auto absent = find_input_device(std::string(missing));
    ASSERT_FALSE(absent) << missing;
    EXPECT_EQ(absent.error().message(), "Input device '" + std::string(missing) + "' not found");
  }
  EXPECT_EQ(*list_input_devices(), (std::vector<std::string>{"USB Mic", "USB Mic"}));
  // The program's own "ORVENA Microphone" is no input for the receive path.
  EXPECT_EQ(*list_virtual_input_devices(), (std::vector<std::string>{"BlackHole 2ch"}));
}

TEST(InputDevices, TheDefaultInputLeadsItsListAndFollowsTheSystem) {
  sim::SimulatedSystemConfig config;
  config.devices.push_back(fed_input("Built-in Microphone", 1));
  config.devices.push_back(fed_input("BlackHole 2ch", 2));
  config.devices.push_back(fed_input("USB Mic", 1));
  config.devices.back().default_input = true;
  config.devices.push_back(fed_input("CABLE Output", 2));
  config.devices.push_back(fed_input("Headset", 1));
  config.loopback = true;
  auto system = audio_io::testing::install_stepped(config);
  // The default moves to the front of the list it belongs to, and the others keep their device
  // order.
  EXPECT_EQ(*list_input_devices(), (std::vector<std::string>{"USB Mic", "Built-in Microphone", "Headset"}));
  EXPECT_EQ(*list_virtual_input_devices(), (std::vector<std::string>{"BlackHole 2ch", "CABLE Output"}));

  const AudioObjectPropertyAddress default_input{kAudioHardwarePropertyDefaultInputDevice,
                                                 kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
  const AudioObjectID cable = system->device("CABLE Output")->id();
  ASSERT_EQ(AudioObjectSetPropertyData(kAudioObjectSystemObject, &default_input, 0, nullptr, sizeof cable, &cable), 0);
  // The default is now a virtual device, so this list is back in plain device order and CABLE
  // Output leads the virtual one instead.
  EXPECT_EQ(*list_input_devices(), (std::vector<std::string>{"Built-in Microphone", "USB Mic", "Headset"}));
  EXPECT_EQ(*list_virtual_input_devices(), (std::vector<std::string>{"CABLE Output", "BlackHole 2ch"}));
}

TEST(InputDevices, VirtualDefaultGivesTheFirstRealInput) {
  sim::SimulatedSystemConfig config;
  config.devices.push_back({.name = "ORVENA Microphone", .input_channels = 2, .default_input = true});
  config.devices.push_back(fed_input("CABLE Output", 2));
  config.devices.push_back(fed_input("Built-in Microphone", 1));
  auto system = audio_io::testing::install_stepped(config);
  // No name means the default input. That is a virtual device here, so the search goes on to the
  // first real one, passing over CABLE Output, and the flag in the result stays false.
  auto chosen = find_input_device(std::nullopt);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, (audio_io::Device{system->device("Built-in Microphone")->id(), false}));

  // Only virtual inputs: the default one after all, but never the program's
  // own microphone, which would record the program's own output.
  config.devices.pop_back();
  system = audio_io::testing::install_stepped(config);
  chosen = find_input_device(std::nullopt);
  ASSERT_FALSE(chosen);
  EXPECT_EQ(chosen.error().message(), "No default input device");
  config.devices[0].default_input = false;
  config.devices[1].default_input = true;
  system = audio_io::testing::install_stepped(config);
  chosen = find_input_device(std::nullopt);
  ASSERT_TRUE(chosen);
  // With no real input left, the default is accepted although it is virtual, and the flag is true.
  EXPECT_EQ(*chosen, (audio_io::Device{system->device("CABLE Output")->id(), true}));
}

class Recorder : public ::testing::Test {
 protected:
  log::ScopedCapture capture_{"info"};
};

TEST_F(Recorder, TakeLengthsAndChannels) {
  struct Case {
    const char* name;
    double rate;
    UInt32 channels;
    float seconds;
    std::size_t expected_samples;
  };
  // Lengths are seconds × 48000 whatever the device rate: 0.5 s gives 24000, and 1 s at 44.1 kHz
  // still gives 48000.
  const Case cases[] = {
      {"48 kHz, as recorded", 48000, 1, 0.5f, 24000},
      {"44.1 kHz converted", 44100, 1, 1.0f, 48000},
      {"zero duration", 48000, 1, 0.0f, 0},
      {"NaN duration counts as zero", 48000, 1, std::nanf(""), 0},
      {"four-channel interface", 48000, 4, 0.2f, 9600},
  };
  for (const Case& c : cases) {
    sim::SimulatedSystemConfig config;
    config.devices.push_back({.name = "Mic", .input_channels = c.channels, .sample_rate = c.rate,
                              .source = {.kind = sim::SourceKind::kFed}});
    auto system = audio_io::testing::install_stepped(config);
    sim::SimulatedDevice& mic = *system->device("Mic");
    std::vector<float> frames;
    // 1.2 s of sound, more than the longest take of 1 s, so the source does not run dry before the
    // recorder is full.
    for (int i = 0; i < static_cast<int>(c.rate * 1.2); ++i) {
      // Channel 0 differs from the rest so that the result tells which was used: averaging all
      // four would give 0.625, not 0.25.
      for (UInt32 ch = 0; ch < c.channels; ++ch) frames.push_back(ch == 0 ? 0.25f : 0.75f);
    }
    mic.feed(frames);
    auto recorder = MonoRecorder::start(audio_io::Device{mic.id(), false}, ChannelMode::average(), c.seconds);
    ASSERT_TRUE(recorder) << c.name;
    // Bounded at 150 steps of 10 ms, 1.5 s of simulated time, so a recorder that does not fill up
    // fails the next check instead of hanging the test.
    for (int i = 0; i < 150 && !recorder->is_full(); ++i) audio_io::testing::advance(10ms);
    EXPECT_TRUE(recorder->is_full()) << c.name;
    auto take = std::move(*recorder).finish();
    ASSERT_TRUE(take) << c.name;
    EXPECT_EQ(take->size(), c.expected_samples) << c.name;
    if (!take->empty()) {
      EXPECT_NEAR((*take)[take->size() / 2], 0.25f, 1e-3f) << c.name;
    }
  }
}

TEST_F(Recorder, UnpluggedMicrophoneKeepsTheFirstError) {
  sim::SimulatedSystemConfig config;
  config.devices.push_back(fed_input("USB Mic", 1));
  auto system = audio_io::testing::install_stepped(config);
  // Five seconds is far more than the 50 ms that pass, so the take is still incomplete when the
  // device goes.
  auto recorder = MonoRecorder::start(audio_io::Device{system->device("USB Mic")->id(), false},
                                      ChannelMode::average(), 5.0f);
  ASSERT_TRUE(recorder);
  audio_io::testing::advance(50ms);
  EXPECT_EQ(recorder->error(), std::nullopt);
  system->device("USB Mic")->unplug();
  coreaudio::HostClock::instance().settle();
  EXPECT_EQ(recorder->error(), "Micro débranché ou indisponible.");
  EXPECT_TRUE(capture_.sink().contains(log::Level::Error, "Recording error: Micro débranché ou indisponible."));
}

}  // namespace
}  // namespace orvena::engine
