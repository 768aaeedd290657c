// The engine on simulated devices in real time: a microphone playing a known
// signal, through the pipeline, to a speaker that records what it is given.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <random>
#include <thread>

#include "common/log.h"
#include "common/testing/alloc_counter.h"
#include "engine/denoise/testing/delay_denoiser.h"
#include "engine/engine.h"
#include "engine/resample.h"
#include "platform/coreaudio/audio_unit.h"
#include "platform/coreaudio/host_time.h"
#include "platform/coreaudio/sim/simulated_system.h"

namespace orvena::engine {
namespace {

namespace sim = coreaudio::sim;
using namespace std::chrono_literals;

DenoiserFactories delay_denoisers(std::size_t latency) {
  auto make = [latency] { return std::unique_ptr<DenoiseEngine>(std::make_unique<testing::DelayDenoiser>(latency, 1.0f, true)); };
  return {[make]() -> Expected<std::unique_ptr<DenoiseEngine>> { return make(); }, make};
}

// Noise bursts with silent gaps: a signal whose cross-correlation has one
// clear peak.
std::vector<float> test_signal(std::uint32_t rate, double seconds) {
  std::mt19937 rng(11);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  std::vector<float> signal(static_cast<std::size_t>(rate * seconds));
  for (std::size_t i = 0; i < signal.size(); ++i) {
    const bool burst = (i * 5 / rate) % 2 == 0;  // 200 ms on, 200 ms off
    signal[i] = burst ? noise(rng) : 0.0f;
  }
  return signal;
}

std::string write_wav(const std::vector<float>& samples, std::uint32_t rate) {
  const auto path = std::filesystem::temp_directory_path() / ("orvena_e2e_" + std::to_string(rate) + ".wav");
  SF_INFO info{};
  info.samplerate = static_cast<int>(rate);
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  EXPECT_NE(file, nullptr);
  sf_writef_float(file, samples.data(), static_cast<sf_count_t>(samples.size()));
  sf_close(file);
  return path.string();
}

// The lag (in samples) at which output[start, start + span) best matches the
// reference that many samples earlier.
std::size_t best_lag(const std::vector<float>& reference, const std::vector<float>& output, std::size_t start,
                     std::size_t span, std::size_t max_lag) {
  std::size_t best = 0;
  double best_score = -1.0;
  for (std::size_t lag = 0; lag < max_lag && lag <= start; ++lag) {
    double score = 0.0;
    for (std::size_t i = start; i < start + span; i += 2) score += static_cast<double>(reference[i - lag]) * output[i];
    if (score > best_score) best_score = score, best = lag;
  }
  return best;
}

class EngineEndToEnd : public ::testing::TestWithParam<std::uint32_t> {
 protected:
  void SetUp() override { coreaudio::HostClock::instance().use_real_time(); }
  void TearDown() override { coreaudio::HostClock::instance().use_stepped(); }
};

TEST_P(EngineEndToEnd, SignalArrivesWithTheEstimatedDelay) {
  const std::uint32_t mic_rate = GetParam();
  const std::vector<float> signal = test_signal(mic_rate, 4.0);
  sim::SimulatedSystemConfig config;
  config.devices.push_back({.name = "Test Mic", .input_channels = 1, .sample_rate = static_cast<double>(mic_rate),
                            .default_input = true,
                            .source = {.kind = sim::SourceKind::kWav, .path = write_wav(signal, mic_rate)}});
  config.devices.push_back({.name = "Recorder", .output_channels = 2,
                            .sink = {.kind = sim::SinkKind::kMemory, .seconds = 5.0}});
  auto system = sim::install_simulated_system(config);

  EngineSettings settings;
  settings.output_device = "Recorder";
  Engine engine(settings, delay_denoisers(480));
  ASSERT_TRUE(engine.start());
  // The estimate over 1.0 to 1.5 s of running, compared below with the delay
  // the recording shows over the same stretch. The simulated devices hand
  // over samples at the callback instant, so the device latencies the
  // estimate includes do not show in the recording.
  std::this_thread::sleep_for(1000ms);
  float estimated_ms = 0.0f;
  for (int i = 0; i < 10; ++i) {
    const float device_ms =
        static_cast<float>(engine.health->input_latency_us.load() + engine.health->output_latency_us.load()) / 1000.0f;
    estimated_ms += (static_cast<float>(engine.metrics->latency_us.load()) / 1000.0f - device_ms) / 10.0f;
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(300ms);  // the recording reaches past the window compared below
  const std::uint64_t glitches = engine.metrics->underruns.load() + engine.metrics->overruns.load() +
                                 engine.metrics->dropped.load() + engine.metrics->trims.load();
  engine.stop();

  std::vector<float> played = system->device("Recorder")->captured();
  std::vector<float> left;
  for (std::size_t i = 0; i < played.size(); i += 2) left.push_back(played[i]);
  auto reference = resample_buffer(signal, mic_rate, 48000);
  ASSERT_TRUE(reference);
  ASSERT_GT(left.size(), 72000u);
  const std::size_t lag = best_lag(*reference, left, 48000, 24000, 9600);
  const float measured_ms = static_cast<float>(lag) / 48.0f;
  std::printf("mic %u Hz: measured delay %.1f ms, estimated %.1f ms\n", mic_rate, measured_ms, estimated_ms);
  // An underrun or a trim shifts the recording against the microphone for
  // good, so the two agree only over a run without glitches; a machine too
  // loaded to keep real time (the simulated devices then deliver in bursts)
  // says nothing about the estimate. The recording's delay also moves in
  // whole device buffers with the phase between the two devices' threads,
  // which no queue shows: one buffer (10.7 ms) plus one frame of margin.
  if (glitches == 0) {
    EXPECT_NEAR(measured_ms, estimated_ms, 21.0f);
  } else {
    std::printf("  %llu glitches: delay comparison skipped\n", static_cast<unsigned long long>(glitches));
  }

  // Level: the input sits at the gain control's target (0.1 RMS in the
  // bursts), so the output keeps it within a decibel or two.
  double in_energy = 0.0, out_energy = 0.0;
  for (std::size_t i = 48000; i < 72000; ++i) {
    in_energy += (*reference)[i - lag] * (*reference)[i - lag];
    out_energy += static_cast<double>(left[i]) * left[i];
  }
  EXPECT_NEAR(10.0 * std::log10(out_energy / in_energy), 0.0, 2.0);
}

INSTANTIATE_TEST_SUITE_P(Rates, EngineEndToEnd, ::testing::Values(48000u, 44100u));

}  // namespace
}  // namespace orvena::engine

namespace orvena::engine {
namespace {

TEST(EngineRealtime, SteadyStateAllocatesNothing) {
  coreaudio::HostClock::instance().use_real_time();
  sim::SimulatedSystemConfig config;
  config.devices.push_back({.name = "Mic", .input_channels = 2, .sample_rate = 44100, .default_input = true,
                            .source = {.kind = sim::SourceKind::kNoise}});
  config.loopback = true;
  sim::install_simulated_system(config);
  EngineSettings settings;
  settings.strength = 2;  // a fixed limit: the test denoiser records every change of it
  Engine engine(settings, delay_denoisers(480));
  ASSERT_TRUE(engine.start());
  std::this_thread::sleep_for(300ms);  // first callbacks, priming, converters warmed up
  const auto before = orvena::testing::realtime_allocation_count();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(orvena::testing::realtime_allocation_count(), before);
  engine.stop();
  coreaudio::HostClock::instance().use_stepped();
}

// Stepped device time; the pipeline thread runs freely, so each step gives it
// a moment to take what the devices delivered.
void run_devices(std::chrono::milliseconds duration) {
  for (auto t = 0ms; t < duration; t += 10ms) {
    coreaudio::HostClock::instance().advance(10ms);
    std::this_thread::sleep_for(1ms);
  }
}

class EngineFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    coreaudio::HostClock::instance().use_stepped();
    sim::SimulatedSystemConfig config;
    config.devices.push_back({.name = "Default Mic", .input_channels = 1, .default_input = true,
                              .source = {.kind = sim::SourceKind::kNoise}});
    config.devices.push_back({.name = "USB Mic", .input_channels = 1, .source = {.kind = sim::SourceKind::kNoise}});
    config.loopback = true;
    system_ = sim::install_simulated_system(config);
  }
  std::shared_ptr<sim::SimulatedSystem> system_;
  log::ScopedCapture capture_{"warn"};
};

TEST_F(EngineFaults, MicrophoneChosenByNameUnplugged) {
  EngineSettings settings;
  settings.input_device = "USB Mic";
  Engine engine(settings, delay_denoisers(480));
  ASSERT_TRUE(engine.start());
  run_devices(200ms);
  EXPECT_EQ(engine.health->status_at(engine.health->now_ms(), true), std::nullopt);
  system_->device("USB Mic")->unplug();
  coreaudio::HostClock::instance().settle();
  EXPECT_EQ(engine.health->status_at(engine.health->now_ms(), true), "Micro débranché ou indisponible.");
  engine.stop();
  EXPECT_EQ(coreaudio::live_audio_units(), 0u);
}

TEST_F(EngineFaults, StalledInputAndOutputGoSilentInHealth) {
  Engine engine(EngineSettings{}, delay_denoisers(480));
  ASSERT_TRUE(engine.start());
  run_devices(300ms);
  StreamHealth& health = *engine.health;
  const std::uint64_t output_before = health.last_output_ms.load();

  // A stalled microphone: the pipeline takes no more frames.
  system_->device("Default Mic")->set_stalled(true);
  run_devices(100ms);
  const std::uint64_t last_input = health.last_input_ms.load();
  run_devices(100ms);
  EXPECT_EQ(health.last_input_ms.load(), last_input);
  EXPECT_GT(health.last_output_ms.load(), output_before);  // the output keeps calling
  EXPECT_EQ(health.status_at(last_input + 1500, true), std::nullopt);
  EXPECT_EQ(health.status_at(last_input + 1501, true), std::string(kInputSilentText));

  // A stalled output device: its callback time stops.
  system_->device("Default Mic")->set_stalled(false);
  system_->device("ORVENA Output")->set_stalled(true);
  run_devices(100ms);
  const std::uint64_t last_output = health.last_output_ms.load();
  run_devices(100ms);
  EXPECT_EQ(health.last_output_ms.load(), last_output);
  const std::uint64_t input_now = health.last_input_ms.load();
  EXPECT_GT(input_now, last_input);
  EXPECT_EQ(health.status_at(std::max(input_now, last_output + 1501), true), std::string(kOutputSilentText));

  engine.stop();
  ASSERT_TRUE(engine.start()) << "the engine starts again after the faults";
  engine.stop();
}

}  // namespace
}  // namespace orvena::engine
