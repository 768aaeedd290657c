/*
 * Runs device lookup, the render stream, take playback and recording against simulated Core Audio
 * devices, with no real hardware. Each test installs a simulated system first, since lookups and
 * streams see only the devices it holds. The render test moves time by hand, one device buffer per
 * step, so it can count samples exactly. The playback and recording tests make blocking calls, so
 * a ClockDriver stays in scope around them to keep time moving. Results are judged by the samples
 * a device captured, the error text or log returned, and the metrics and health shared with the
 * stream.
 */
#include "engine/output.h"

#include <gtest/gtest.h>

#include "audio-io/test_support.h"
#include "common/log.h"
#include "engine/test_recorder.h"
#include "engine/testing/clock_driver.h"

namespace orvena::engine {
namespace {

namespace sim = coreaudio::sim;
using namespace std::chrono_literals;

// The memory sink keeps what the device was given, so a test can read it back through captured().
// Samples come back interleaved: with two channels, frame n starts at index 2 * n.
sim::SimulatedDeviceConfig speaker(const char* name, UInt32 channels = 2, bool is_default = false) {
  return {.name = name, .output_channels = channels, .default_output = is_default,
          .sink = {.kind = sim::SinkKind::kMemory, .seconds = 20.0}};
}

// The two searches use different rules. "virtual Speakers" is passed over as a real speaker
// although it is not chosen as the cable either, and "BlackHole 16ch" counts as neither: the cable
// search wants "BlackHole 2ch", while the speaker search still rejects it.
TEST(OutputDevices, FindingTheVirtualCableAndSpeakers) {
  struct Case {
    const char* name;
    std::vector<sim::SimulatedDeviceConfig> devices;
    std::optional<std::string> cable;
    std::optional<std::string> real;
  };
  const Case cases[] = {
      {"product device with more text", {speaker("ORVENA Output (2ch)"), speaker("Speakers")}, "ORVENA Output",
       "Speakers"},
      {"VB-Cable", {speaker("VB-Cable"), speaker("virtual Speakers"), speaker("Casque")}, "VB-Cable", "Casque"},
      {"BlackHole only with 2ch", {speaker("BlackHole 16ch")}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    sim::SimulatedSystemConfig config;
    config.devices = c.devices;
    auto system = audio_io::testing::install_stepped(config);
    // The result is the keyword and not the device's full name: "ORVENA Output (2ch)" gives
    // "ORVENA Output".
    EXPECT_EQ(find_virtual_cable(), c.cable) << c.name;
    const auto real = find_real_output_device();
    // Must stop the test on a mismatch, because the optional is dereferenced just below.
    ASSERT_EQ(real.has_value(), c.real.has_value()) << c.name;
    if (real) {
      EXPECT_EQ(*real->name(), *c.real) << c.name;
    }
    if (c.cable) {
      // The keyword is enough to find the device again, since the lookup matches any name that
      // contains it.
      auto found = find_output_device(c.cable);
      ASSERT_TRUE(found) << c.name;
      EXPECT_FALSE(found->is_default);
    }
  }
}

// The loopback flag adds the "ORVENA Output" device, which is why the list at the end holds a name
// the configuration never spells out.
TEST(OutputDevices, LookupByNameAndLists) {
  sim::SimulatedSystemConfig config;
  config.devices.push_back({.name = "Line In Only", .input_channels = 2});
  config.devices.push_back(speaker("Speakers", 2, true));
  config.loopback = true;
  auto system = audio_io::testing::install_stepped(config);
  // Second pass: an input-only device found by name.
  auto input_only = find_output_device(std::string("Line In"));
  ASSERT_TRUE(input_only);
  EXPECT_EQ(input_only->audio_device_id, system->device("Line In Only")->id());
  // With no name containing the text in either pass, the lookup fails and quotes the requested
  // name; it does not fall back to the default output.
  auto missing = find_output_device(std::string("Casque"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Micro virtuel introuvable ('Casque'). Installez-le depuis ORVENA.");
  auto by_default = find_output_device(std::nullopt);
  ASSERT_TRUE(by_default);
  EXPECT_TRUE(by_default->is_default);
  // "Line In Only" is left out here although a lookup by name can return it: the list takes only
  // devices with output.
  EXPECT_EQ(*list_output_devices(), (std::vector<std::string>{"Speakers", "ORVENA Output"}));
}

TEST(OutputDevices, DriverDeviceFallsBackToItsKnownFormat) {
  log::ScopedCapture capture("debug");
  sim::SimulatedSystemConfig config;
  config.devices.push_back(speaker("Speakers"));
  config.loopback = true;
  auto system = audio_io::testing::install_stepped(config);
  // Both devices fail the same format read, so the different results below come from which device
  // it is and not from the kind of failure.
  for (const char* name : {"ORVENA Output", "Speakers"}) {
    system->device(name)->fail_property_reads(kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeWildcard,
                                              kAudioHardwareUnspecifiedError);
  }
  auto driver = default_output_config(audio_io::Device{system->device("ORVENA Output")->id(), false});
  ASSERT_TRUE(driver);
  EXPECT_EQ(driver->sample_rate, 48000u);
  EXPECT_EQ(driver->channels, 2u);
  EXPECT_EQ(driver->sample_format, audio_io::SampleFormat::F32);
  auto other = default_output_config(audio_io::Device{system->device("Speakers")->id(), false});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "Failed to query default output config");
}

// The stream starts once the ring holds one device buffer plus the cushion: 512 + 1440 = 1952
// samples, the cushion being 30 ms at 48 kHz. The ring is first filled to one sample short of
// that, then to exactly that, to pin both sides of the limit.
TEST(RenderCallback, PrimesThenPlaysThenRecoversFromAnUnderrun) {
  sim::SimulatedSystemConfig config;
  config.devices.push_back(speaker("Speakers"));
  auto system = audio_io::testing::install_stepped(config);
  auto metrics = std::make_shared<AtomicMetrics>();
  auto health = std::make_shared<StreamHealth>();
  auto [producer, consumer] = make_spsc_ring<float>(12000);
  auto built = build_output_stream(audio_io::Device{system->device("Speakers")->id(), false}, std::move(consumer),
                                   metrics, health);
  ASSERT_TRUE(built) << built.error().chain();
  const auto buffer = std::chrono::microseconds(10'667);  // 512 frames

  // 512 + 1440 samples are needed before anything plays.
  std::vector<float> ramp(1951);
  // The ramp starts above zero, so a captured 0.0 can only be silence and not a sample from the
  // ring.
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = 0.001f * static_cast<float>(i + 1);
  producer.push(ramp);
  audio_io::testing::advance(buffer);
  // The buffer size is recorded even though this first callback played only silence.
  EXPECT_EQ(health->output_buffer_frames.load(), 512u);
  producer.push(0.9f);  // now 1952 queued
  // Three callbacks take 1536 samples; the fourth finds 416, so its last 96 frames are silence.
  // That partial callback counts as one underrun, not one per missing frame.
  for (int i = 0; i < 4; ++i) audio_io::testing::advance(buffer);  // 4 x 512 = 2048 asked, 1952 there: one underrun
  EXPECT_EQ(metrics->underruns.load(), 1u);

  const std::vector<float> played = system->device("Speakers")->captured();
  ASSERT_EQ(played.size(), 5u * 512 * 2);
  EXPECT_EQ(played[2 * 512 - 2], 0.0f);               // the first callback was silence
  EXPECT_EQ(played[2 * 512], 0.001f);                 // then the ring in order,
  EXPECT_EQ(played[2 * 512 + 1], 0.001f);             // on both channels
  // Frame 512 + 1951 holds the last of the 1952 samples, after one silent buffer: nothing was
  // dropped or repeated in between.
  EXPECT_EQ(played[2 * (512 + 1951)], 0.9f);
  EXPECT_EQ(played[2 * (512 + 1952)], 0.0f);          // silence after the last sample
  EXPECT_EQ(metrics->underruns.load(), 1u);
  // A single underrun shows in the metrics but leaves the health with nothing to report.
  EXPECT_EQ(health->status_at(health->now_ms(), true), std::nullopt);
}

TEST(Playback, TakePlaysOnARealSpeakerToTheEnd) {
  log::ScopedCapture capture("info");
  sim::SimulatedSystemConfig config;
  config.devices.push_back(speaker("Speakers", 2, true));
  config.devices.push_back(speaker("Casque"));
  config.loopback = true;
  auto system = audio_io::testing::install_stepped(config);
  std::vector<float> take(4800, 0.5f);
  {
    testing::ClockDriver clock(5ms);
    ASSERT_TRUE(play_buffer(take));
  }
  EXPECT_TRUE(capture.sink().contains(log::Level::Info, "Playing on"));
  const std::vector<float> played = system->device("Speakers")->captured();
  // One frame more than the take is required, so that the silence check at index 2 * 4800 stays in
  // bounds.
  ASSERT_GE(played.size(), 2u * 4800 + 2);
  // The take starts in the very first frame, without the silent cushion the ring-fed stream waits
  // for.
  EXPECT_EQ(played[0], 0.5f);
  EXPECT_EQ(played[1], 0.5f);
  EXPECT_EQ(played[2 * 4800], 0.0f);
  EXPECT_TRUE(system->device("Casque")->captured().empty());
}

// No device qualifies as a real speaker here, so playback goes to the system default even though
// that is a loop-back device.
TEST(Playback, OnlyLoopbackDevicesUseTheSystemDefault) {
  sim::SimulatedSystemConfig config;
  config.devices.push_back(speaker("BlackHole 2ch", 2, true));
  config.loopback = true;
  auto system = audio_io::testing::install_stepped(config);
  testing::ClockDriver clock(5ms);
  ASSERT_TRUE(play_buffer(std::vector<float>{}));  // an empty take ends at the first callback
  EXPECT_FALSE(system->device("BlackHole 2ch")->captured().empty());
}

TEST(Playback, LostSpeakerEndsThePlayback) {
  log::ScopedCapture capture("info");
  sim::SimulatedSystemConfig config;
  config.devices.push_back(speaker("Casque"));
  auto system = audio_io::testing::install_stepped(config);
  const audio_io::Device casque{system->device("Casque")->id(), false};
  // Waiting for captured audio makes the loss fall during playback and not while the stream is
  // being built. The take lasts 10 s, so it is far from its end by then.
  std::thread unplug([&] {  // once the take is playing
    while (system->device("Casque")->captured().empty()) std::this_thread::sleep_for(1ms);
    system->device("Casque")->unplug();
  });
  testing::ClockDriver clock(1ms);
  const Status played = play_mono_blocking(casque, std::vector<float>(480000, 0.1f));
  // Joined before any ASSERT: a failed ASSERT returns from the test, and destroying a thread that
  // is still joinable terminates the process.
  unplug.join();
  ASSERT_FALSE(played);
  EXPECT_EQ(played.error().message(), "Sortie audio indisponible pendant la lecture.");
  bool logged = false;
  for (const auto& entry : capture.sink().entries()) {
    // The caller gets a general message; the device's own reason appears only in the log, where
    // the entry must begin with this text.
    logged |= entry.message.find("Playback error: The requested device is no longer available.") == 0;
  }
  EXPECT_TRUE(logged);
}

// A speaker that stops calling back never plays the take to its end: the
// wait ends at its deadline (the take's length + 2 s) with an error, not as
// a played take.
TEST(Playback, StalledSpeakerIsAnError) {
  sim::SimulatedSystemConfig config;
  config.devices.push_back(speaker("Casque"));
  auto system = audio_io::testing::install_stepped(config);
  // Set before playback starts, so the device never takes a sample. For 4800 samples, or 100 ms,
  // the deadline is 2.1 s.
  system->device("Casque")->set_stalled(true);
  testing::ClockDriver clock(1ms);
  const Status played = play_mono_blocking(audio_io::Device{system->device("Casque")->id(), false},
                                           std::vector<float>(4800, 0.1f));
  ASSERT_FALSE(played);
  EXPECT_EQ(played.error().message(), kPlaybackStalledText);
  EXPECT_TRUE(system->device("Casque")->captured().empty());
}

// The 30 s request is cut to 10 s, which is 480000 samples at 48 kHz. The microphone runs at 44100
// Hz, so the count also shows that the original take is resampled and not just the cleaned one.
TEST(TestTake, RecordsAtMostTenSecondsAndCleansTheTake) {
  log::ScopedCapture capture("info");
  sim::SimulatedSystemConfig config;
  config.devices.push_back({.name = "Mic", .input_channels = 1, .sample_rate = 44100, .default_input = true,
                            .source = {.kind = sim::SourceKind::kVoice}});
  audio_io::testing::install_stepped(config);
  Expected<Recording> take = Error("not run");
  {
    testing::ClockDriver clock(100ms);
    take = record(std::nullopt, 2, PipelineConfig{}, 30.0f);
  }
  ASSERT_TRUE(take) << take.error().chain();
  EXPECT_EQ(take->original.size(), 480000u);
  EXPECT_EQ(take->cleaned.size(), 480000u);
  EXPECT_EQ(take->sample_rate, 48000u);
  bool started = false;
  for (const auto& entry : capture.sink().entries()) {
    // The log gives the duration asked for, not the shortened one.
    if (entry.message == "Recording started") started = entry.field("duration_secs") == "30.0";
  }
  EXPECT_TRUE(started);
}

// The system default microphone has no device-loss listener on its stream;
// unplugging it mid-take is still the take's error, not a shorter take
// passed as whole.
TEST(TestTake, DefaultMicrophoneUnpluggedMidTakeIsTheTakesError) {
  log::ScopedCapture capture("error");
  sim::SimulatedSystemConfig config;
  config.devices.push_back({.name = "Mic", .input_channels = 1, .default_input = true,
                            .source = {.kind = sim::SourceKind::kVoice}});
  auto system = audio_io::testing::install_stepped(config);
  // 200 ms ahead on the host clock that the driver moves, well inside the 10 s take.
  const std::uint64_t unplug_at = coreaudio::HostClock::instance().now_ns() + 200'000'000;
  std::thread unplug([&] {
    while (coreaudio::HostClock::instance().now_ns() < unplug_at) std::this_thread::sleep_for(1ms);
    system->device("Mic")->unplug();
  });
  Expected<Recording> take = Error("not run");
  {
    testing::ClockDriver clock(1ms);
    take = record(std::nullopt, 2, PipelineConfig{}, 10.0f);
  }
  unplug.join();
  ASSERT_FALSE(take);
  EXPECT_EQ(take.error().message(), "Micro débranché ou indisponible.");
  EXPECT_TRUE(capture.sink().contains(log::Level::Error, "Recording error: Micro débranché ou indisponible."));
  // The failed take must still release its audio unit.
  EXPECT_EQ(coreaudio::live_audio_units(), 0u);
}

// A negative duration is a successful empty take, not an error.
TEST(TestTake, NegativeDurationRecordsNothing) {
  sim::SimulatedSystemConfig config;
  config.devices.push_back({.name = "Mic", .input_channels = 1, .default_input = true});
  audio_io::testing::install_stepped(config);
  testing::ClockDriver clock(10ms);
  auto take = record(std::nullopt, 3, PipelineConfig{}, -5.0f);
  ASSERT_TRUE(take);
  EXPECT_TRUE(take->original.empty());
}

}  // namespace
}  // namespace orvena::engine
