// The engine on simulated devices: a microphone playing a known signal,
// through the pipeline, to a speaker that records what it is given.
#include <gtest/gtest.h>

#include <sndfile.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <random>
#include <thread>

#include "audio-io/test_support.h"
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

// Delay denoisers whose last one stays readable by the test (its frame count)
// while the pipeline owns it.
DenoiserFactories watched_delay_denoisers(std::size_t latency, std::shared_ptr<testing::DelayDenoiser*> last) {
  auto make = [latency, last] {
    auto denoiser = std::make_unique<testing::DelayDenoiser>(latency, 1.0f, true);
    *last = denoiser.get();
    return std::unique_ptr<DenoiseEngine>(std::move(denoiser));
  };
  return {[make]() -> Expected<std::unique_ptr<DenoiseEngine>> { return make(); }, make};
}

// Waits until the pipeline has taken `frames` frames through the denoiser;
// false if it has not within 20 s.
bool pipeline_took(const testing::DelayDenoiser& denoiser, std::size_t frames) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (denoiser.frames() < frames && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50us);
  }
  return denoiser.frames() >= frames;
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

// A WAV file in a temporary folder of its own, removed with the object.
class TempWav {
 public:
  TempWav(const std::vector<float>& samples, std::uint32_t rate) {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvena_e2e_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    folder_ = pattern;
    SF_INFO info{};
    info.samplerate = static_cast<int>(rate);
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path().c_str(), SFM_WRITE, &info);
    if (file == nullptr) return;
    sf_writef_float(file, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(file);
  }
  ~TempWav() {
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }
  std::string path() const { return (folder_ / "signal.wav").string(); }

 private:
  std::filesystem::path folder_;
};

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

// On the stepped host clock: device time moves from one microphone buffer to
// the next, and after each the test waits until the pipeline has taken every
// frame that buffer completes, so the run is the same on a loaded machine as
// on an idle one and always compares. The microphone's 509-frame buffers
// never fall due together with the speaker's 512-frame ones, so no speaker
// callback races the pipeline for the frame just captured.
class EngineEndToEnd : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(EngineEndToEnd, SignalArrivesWithTheEstimatedDelay) {
  constexpr std::uint32_t kMicBuffer = 509;
  const std::uint32_t mic_rate = GetParam();
  const std::vector<float> signal = test_signal(mic_rate, 4.0);
  const TempWav wav(signal, mic_rate);
  sim::SimulatedSystemConfig config;
  config.devices.push_back({.name = "Test Mic", .input_channels = 1, .sample_rate = static_cast<double>(mic_rate),
                            .buffer_frames = kMicBuffer, .default_input = true,
                            .source = {.kind = sim::SourceKind::kWav, .path = wav.path()}});
  config.devices.push_back({.name = "Recorder", .output_channels = 2,
                            .sink = {.kind = sim::SinkKind::kMemory, .seconds = 5.0}});
  auto system = audio_io::testing::install_stepped(config);
  coreaudio::HostClock& clock = coreaudio::HostClock::instance();
  const std::uint64_t start_ns = clock.now_ns();

  EngineSettings settings;
  settings.output_device = "Recorder";
  auto denoiser = std::make_shared<testing::DelayDenoiser*>(nullptr);
  Engine engine(settings, watched_delay_denoisers(480, denoiser));
  ASSERT_TRUE(engine.start());
  ASSERT_NE(*denoiser, nullptr);

  // The pipeline's input converter, run on silence beside it, tells how
  // many 48 kHz samples (so how many frames) each buffer makes.
  auto mirror = StreamResampler::create(mic_rate, 48000, std::max<std::size_t>(16, mic_rate / 100));
  ASSERT_TRUE(mirror);
  const std::vector<float> silence(kMicBuffer, 0.0f);
  std::vector<float> converted;
  converted.reserve(4 * kMicBuffer);
  std::size_t made = 0;

  // The estimate over 1.0 to 1.5 s, compared below with the delay the
  // recording shows over the same stretch. The simulated devices hand over
  // samples at the callback instant, so the device latencies the estimate
  // includes do not show in the recording.
  float estimated_ms = 0.0f;
  int estimates = 0;
  for (std::uint64_t k = 1;; ++k) {
    const auto due = start_ns + static_cast<std::uint64_t>(std::llround(static_cast<double>(k * kMicBuffer) * 1e9 /
                                                                        static_cast<double>(mic_rate)));
    if (due > start_ns + 1'800'000'000) break;
    clock.advance(std::chrono::nanoseconds(due - clock.now_ns()));
    converted.clear();
    mirror->process(silence, converted);
    made += converted.size();
    ASSERT_TRUE(pipeline_took(**denoiser, made / 480)) << "the pipeline took no frame for 20 s";
    if (due >= start_ns + 1'000'000'000 && due < start_ns + 1'500'000'000) {
      const float device_ms =
          static_cast<float>(engine.health->input_latency_us.load() + engine.health->output_latency_us.load()) /
          1000.0f;
      estimated_ms += static_cast<float>(engine.metrics->latency_us.load()) / 1000.0f - device_ms;
      ++estimates;
    }
  }
  // An underrun or a trim would shift the recording against the microphone
  // for good; a stepped run has none.
  EXPECT_EQ(engine.metrics->underruns.load() + engine.metrics->overruns.load() + engine.metrics->dropped.load() +
                engine.metrics->trims.load(),
            0u);
  engine.stop();
  ASSERT_GT(estimates, 0);
  estimated_ms /= static_cast<float>(estimates);

  std::vector<float> played = system->device("Recorder")->captured();
  std::vector<float> left;
  for (std::size_t i = 0; i < played.size(); i += 2) left.push_back(played[i]);
  auto reference = resample_buffer(signal, mic_rate, 48000);
  ASSERT_TRUE(reference);
  ASSERT_GT(left.size(), 72000u);
  const std::size_t lag = best_lag(*reference, left, 48000, 24000, 9600);
  const float measured_ms = static_cast<float>(lag) / 48.0f;
  std::printf("mic %u Hz: measured delay %.1f ms, estimated %.1f ms\n", mic_rate, measured_ms, estimated_ms);
  // The recording's delay also moves in whole device buffers with the phase
  // between the two devices' threads, which no queue shows: one buffer
  // (10.7 ms) plus one frame of margin.
  EXPECT_NEAR(measured_ms, estimated_ms, 21.0f);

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

// A microphone whose clock runs 300 ppm fast fills the output's ring until
// the drift shows and the rate control takes over. It then holds the level
// the output primed to, so the delay a listener hears (the engine's
// estimate, which the test above checks against a recording) ends where it
// started, instead of where a target of its own would put it.
TEST(EngineDrift, TheRateControlKeepsTheDelayTheOutputStartedWith) {
  constexpr std::uint32_t kMicBuffer = 509;
  constexpr double kSeconds = 150.0;
  constexpr double kMicRate = 48000.0 * (1.0 + 300e-6);
  sim::SimulatedSystemConfig config;
  config.devices.push_back({.name = "Test Mic", .input_channels = 1, .buffer_frames = kMicBuffer,
                            .default_input = true, .source = {.kind = sim::SourceKind::kTone, .level = 0.1},
                            .drift_ppm = (kMicRate / 48000.0 - 1.0) * 1e6});
  config.devices.push_back({.name = "Recorder", .output_channels = 2});
  auto system = audio_io::testing::install_stepped(config);
  coreaudio::HostClock& clock = coreaudio::HostClock::instance();
  const std::uint64_t start_ns = clock.now_ns();

  EngineSettings settings;
  settings.output_device = "Recorder";
  auto denoiser = std::make_shared<testing::DelayDenoiser*>(nullptr);
  Engine engine(settings, watched_delay_denoisers(480, denoiser));
  ASSERT_TRUE(engine.start());

  const auto estimate_ms = [&] { return static_cast<float>(engine.metrics->latency_us.load()) / 1000.0f; };
  float started_ms = 0.0f;
  std::size_t made = 0;
  for (std::uint64_t k = 1;; ++k) {
    // One microphone buffer a step, at its own clock's pace.
    const double seconds = static_cast<double>(k * kMicBuffer) / kMicRate;
    if (seconds > kSeconds) break;
    clock.advance(std::chrono::nanoseconds(start_ns + static_cast<std::uint64_t>(std::llround(seconds * 1e9)) -
                                           clock.now_ns()));
    made += kMicBuffer;
    ASSERT_TRUE(pipeline_took(**denoiser, made / 480)) << "the pipeline took no frame for 20 s";
    if (started_ms == 0.0f && seconds >= 3.0) started_ms = estimate_ms();
  }
  const float ended_ms = estimate_ms();
  const float drift_ppm = engine.metrics->drift_ppm.load();
  engine.stop();
  std::printf("estimate %.1f ms at 3 s, %.1f ms at %.0f s; correction %.0f ppm\n", started_ms, ended_ms, kSeconds,
              drift_ppm);
  EXPECT_NEAR(std::fabs(drift_ppm), 300.0f, 100.0f) << "the rate control took over";
  EXPECT_NEAR(ended_ms, started_ms, 1.5f);
  EXPECT_EQ(engine.metrics->underruns.load() + engine.metrics->trims.load(), 0u);
}

}  // namespace
}  // namespace orvena::engine

namespace orvena::engine {
namespace {

TEST(EngineRealtime, SteadyStateAllocatesAndLocksNothing) {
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
  const auto locks = orvena::testing::realtime_lock_count();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(orvena::testing::realtime_allocation_count(), before);
  EXPECT_EQ(orvena::testing::realtime_lock_count(), locks);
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

// When the pipeline (in real time) last took the microphone's frames, once
// it has taken all that the stepped devices delivered: a loaded machine
// holds it back a while.
std::uint64_t settled_input_ms(const StreamHealth& health) {
  std::uint64_t seen = health.last_input_ms.load();
  for (int unchanged = 0; unchanged < 10;) {
    std::this_thread::sleep_for(10ms);
    const std::uint64_t now = health.last_input_ms.load();
    unchanged = now == seen ? unchanged + 1 : 0;
    seen = now;
  }
  return seen;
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
  const std::uint64_t last_input = settled_input_ms(health);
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
  const std::uint64_t input_now = settled_input_ms(health);
  EXPECT_GT(input_now, last_input);
  EXPECT_EQ(health.status_at(std::max(input_now, last_output + 1501), true), std::string(kOutputSilentText));

  engine.stop();
  ASSERT_TRUE(engine.start()) << "the engine starts again after the faults";
  engine.stop();
}

}  // namespace
}  // namespace orvena::engine
