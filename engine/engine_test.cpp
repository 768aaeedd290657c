#include "engine/engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "audio-io/test_support.h"
#include "common/log.h"
#include "engine/denoise/testing/delay_denoiser.h"
#include "platform/coreaudio/audio_unit.h"

namespace orvena::engine {
namespace {

namespace sim = coreaudio::sim;

DenoiserFactories stub_denoisers() {
  return {[]() -> Expected<std::unique_ptr<DenoiseEngine>> {
            return std::unique_ptr<DenoiseEngine>(std::make_unique<testing::DelayDenoiser>(480, 1.0f, true));
          },
          [] { return std::unique_ptr<DenoiseEngine>(std::make_unique<testing::DelayDenoiser>(480, 1.0f, true)); }};
}

sim::SimulatedDeviceConfig mic(const char* name, double rate = 48000, bool is_default = true) {
  return {.name = name, .input_channels = 1, .sample_rate = rate, .default_input = is_default,
          .source = {.kind = sim::SourceKind::kTone}};
}
sim::SimulatedDeviceConfig speaker(const char* name, double rate = 48000, bool is_default = false) {
  return {.name = name, .output_channels = 2, .sample_rate = rate, .default_output = is_default};
}

class EngineLifecycle : public ::testing::Test {
 protected:
  std::shared_ptr<sim::SimulatedSystem> install(std::vector<sim::SimulatedDeviceConfig> devices, bool loopback) {
    sim::SimulatedSystemConfig config;
    config.devices = std::move(devices);
    config.loopback = loopback;
    return audio_io::testing::install_stepped(config);
  }
  log::ScopedCapture capture_{"info"};
};

TEST(EngineRings, SizesFromDefaultRates) {
  const std::pair<std::uint32_t, std::size_t> capture[] = {{48000, 4800}, {44100, 4410}, {32000, 4096}};
  for (const auto& [rate, size] : capture) EXPECT_EQ(capture_ring_capacity(rate), size) << rate;
  EXPECT_EQ(playback_ring_capacity(48000), 12000u);
  EXPECT_EQ(playback_ring_capacity(16000), 4096u);
}

TEST_F(EngineLifecycle, StartTwiceOpensNothingMoreAndStopReleasesAll) {
  install({mic("Built-in Microphone"), speaker("Speakers", 48000, true)}, true);
  Engine engine(EngineSettings{}, stub_denoisers());
  ASSERT_TRUE(engine.start());
  EXPECT_TRUE(engine.running->load());
  const std::size_t units = coreaudio::live_audio_units();
  EXPECT_EQ(units, 2u);
  ASSERT_TRUE(engine.start());
  EXPECT_EQ(coreaudio::live_audio_units(), units);
  EXPECT_EQ(engine.input_name, "Built-in Microphone");
  EXPECT_EQ(engine.metrics->input_rate.load(), 48000u);

  engine.stop();
  EXPECT_FALSE(engine.running->load());
  EXPECT_EQ(coreaudio::live_audio_units(), 0u);
  EXPECT_EQ(engine.metrics->output_rate.load(), 0u);
  engine.stop();  // harmless when stopped
  EXPECT_TRUE(capture_.sink().contains(log::Level::Info, "Audio engine stopped"));
  EXPECT_TRUE(capture_.sink().contains(log::Level::Info, "Audio engine started"));

  ASSERT_TRUE(engine.start());  // and again after a stop
  engine.stop();
}

// The log says only what happened: an engine that never started (the
// program's way out when nothing ran) stops nothing, and says nothing of it.
TEST_F(EngineLifecycle, StoppingWhatNeverStartedLogsNothing) {
  install({mic("Mic"), speaker("Speakers")}, true);
  const auto stops = [&] {
    std::vector<std::string> seen;
    for (const auto& entry : capture_.sink().entries()) {
      if (entry.message == "Audio engine stopped" || entry.message == "Receive pipeline stopped") {
        seen.push_back(entry.message);
      }
    }
    return seen;
  };
  {
    Engine engine(EngineSettings{}, stub_denoisers());
    engine.stop();
    engine.stop_receive();
  }
  EXPECT_EQ(stops(), std::vector<std::string>{});

  Engine engine(EngineSettings{}, stub_denoisers());
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(engine.start_receive("Mic"));
  for (int i = 0; i < 2; ++i) {
    engine.stop();
    engine.stop_receive();
  }
  EXPECT_EQ(stops(), (std::vector<std::string>{"Audio engine stopped", "Receive pipeline stopped"}));
}

TEST_F(EngineLifecycle, DeviceChoiceFailures) {
  struct Case {
    const char* name;
    std::vector<sim::SimulatedDeviceConfig> devices;
    bool loopback;
    std::optional<std::string> output;
    std::optional<std::string> input;
    std::optional<std::string> error;  // none: starts
  };
  const Case cases[] = {
      {"no virtual cable", {mic("Mic"), speaker("Speakers")}, false, std::nullopt, std::nullopt,
       "Micro virtuel non installé. Installez-le depuis ORVENA."},
      {"configured output wins", {mic("Mic"), speaker("Speakers")}, false, "Speakers", std::nullopt, std::nullopt},
      {"configured output missing", {mic("Mic")}, true, "Headphones", std::nullopt,
       "Micro virtuel introuvable ('Headphones'). Installez-le depuis ORVENA."},
      {"named input missing", {mic("Mic")}, true, std::nullopt, "mic", "Input device 'mic' not found"},
      {"BlackHole as the cable", {mic("Mic"), speaker("BlackHole 2ch")}, false, std::nullopt, std::nullopt,
       std::nullopt},
      {"microphone at 0 Hz", {mic("Mic", 0)}, true, std::nullopt, std::nullopt,
       "Le micro « Mic » annonce une fréquence d'échantillonnage de 0 Hz."},
      {"output at 0 Hz", {mic("Mic"), speaker("Speakers", 0)}, false, "Speakers", std::nullopt,
       "La sortie « Speakers » annonce une fréquence d'échantillonnage de 0 Hz."},
  };
  for (const Case& c : cases) {
    install(c.devices, c.loopback);
    EngineSettings settings;
    settings.output_device = c.output;
    settings.input_device = c.input;
    Engine engine(settings, stub_denoisers());
    const Status started = engine.start();
    if (c.error) {
      ASSERT_FALSE(started) << c.name;
      EXPECT_EQ(started.error().message(), *c.error) << c.name;
      EXPECT_FALSE(engine.running->load()) << c.name;
    } else {
      EXPECT_TRUE(started) << c.name << ": " << (started ? "" : started.error().chain());
    }
    engine.stop();
    EXPECT_EQ(coreaudio::live_audio_units(), 0u) << c.name;
  }
}

TEST_F(EngineLifecycle, FailedSpawnLeavesNothingRunning) {
  const std::pair<const char*, const char*> cases[] = {{"orvena-voicelock", "Failed to spawn Voice Lock thread"},
                                                       {"orvena-pipeline", "Failed to spawn pipeline thread"}};
  for (const auto& [thread, message] : cases) {
    install({mic("Mic"), speaker("Speakers")}, true);
    Engine engine(EngineSettings{}, stub_denoisers());
    orvena::testing::fail_next_spawns(1, thread);
    const Status started = engine.start();
    orvena::testing::fail_next_spawns(0);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), message);
    EXPECT_FALSE(engine.running->load());
    EXPECT_EQ(coreaudio::live_audio_units(), 0u) << message;
    ASSERT_TRUE(engine.start()) << "a later start works";
    engine.stop();
  }
}

TEST_F(EngineLifecycle, ReceivePipelineUsesARealSpeakerAndItsOwnHealth) {
  install({mic("Mic"), speaker("Speakers"), speaker("VB-Audio Virtual Cable")}, true);
  Engine engine(EngineSettings{}, stub_denoisers());
  EXPECT_FALSE(engine.start_receive("Nobody"));
  ASSERT_TRUE(engine.start_receive("ORVENA Microphone"));
  EXPECT_EQ(coreaudio::live_audio_units(), 2u);
  EXPECT_TRUE(engine.start_receive("ORVENA Microphone"));
  EXPECT_EQ(engine.metrics->input_rate.load(), 0u);  // the receive path has metrics of its own
  engine.stop_receive();
  EXPECT_EQ(coreaudio::live_audio_units(), 0u);
  EXPECT_TRUE(capture_.sink().contains(log::Level::Info, "Receive pipeline stopped"));

  install({mic("Mic")}, true);
  const Status no_speaker = engine.start_receive("ORVENA Microphone");
  ASSERT_FALSE(no_speaker);
  EXPECT_EQ(no_speaker.error().message(), "No real output device found for receive pipeline");

  install({mic("Mic", 0, false), speaker("Speakers")}, false);
  const Status zero_hertz = engine.start_receive("Mic");
  ASSERT_FALSE(zero_hertz);
  EXPECT_EQ(zero_hertz.error().message(), "Le micro « Mic » annonce une fréquence d'échantillonnage de 0 Hz.");
  EXPECT_EQ(coreaudio::live_audio_units(), 0u);
}

TEST_F(EngineLifecycle, SettersAndConfiguration) {
  install({mic("Mic")}, true);
  Engine engine(EngineSettings{}, stub_denoisers());
  PipelineConfig config;
  config.agc_target_rms = 0.05f;
  config.limiter_threshold = -1.0f;
  engine.apply_pipeline_config(config);
  EXPECT_EQ(engine.dsp_config(), config);
  EXPECT_TRUE(capture_.sink().contains(log::Level::Info, "Pipeline config applied from calibration"));
  engine.set_strength(7);  // accepted; the pipelines read it as Auto
  engine.set_enabled(false);

  const CallQuality quality = engine.call_quality();
  EXPECT_EQ(quality.mic_transport, "unknown");
  EXPECT_EQ(quality.mic_rate, 0u);
}

// A stream runs from the moment it is built, and the denoiser each path
// builds at its start (DeepFilterNet takes 150-300 ms) must be ready before
// it: meanwhile no pipeline reads the capture ring, which holds 100 ms. Here
// device time runs on for 300 ms while the denoiser is built; each path,
// processing off, then plays its input (a ramp) without a jump. Where the
// output starts is its own choice (its first call lets go of what piled up
// beyond its cushion), so the check begins at the first sample it plays.
TEST(EngineStart, ADenoiserSlowToBuildCostsNoInput) {
  using namespace std::chrono_literals;
  const auto run_device_time = [](std::chrono::milliseconds duration) {
    for (auto t = 0ms; t < duration; t += 10ms) {
      audio_io::testing::advance(10ms);
      // Device time runs at half real time: a pipeline thread that the
      // machine holds back for a while (a sanitizer, other tests) still takes
      // what its devices delivered before their rings overflow.
      std::this_thread::sleep_for(5ms);
    }
  };
  sim::SimulatedDeviceConfig near_end = mic("Mic");
  sim::SimulatedDeviceConfig far_end = mic("Far End", 48000, false);
  sim::SimulatedDeviceConfig recorder = speaker("Recorder");
  sim::SimulatedDeviceConfig speakers = speaker("Speakers");
  for (sim::SimulatedDeviceConfig* input : {&near_end, &far_end}) input->source = {.kind = sim::SourceKind::kFed};
  for (sim::SimulatedDeviceConfig* output : {&speakers, &recorder}) {
    output->sink = {.kind = sim::SinkKind::kMemory, .seconds = 5.0};
  }
  const auto system = audio_io::testing::install_stepped({.devices = {near_end, far_end, speakers, recorder}});
  // Exact in float and never 0, so silence is never taken for the ramp.
  constexpr float kStep = 1.0f / 65536.0f;
  std::vector<float> ramp(48000);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i + 1) * kStep;
  for (const char* input : {"Mic", "Far End"}) ASSERT_EQ(system->device(input)->feed(ramp), ramp.size()) << input;

  const auto slow = [&] {
    run_device_time(300ms);
    return std::unique_ptr<DenoiseEngine>(std::make_unique<testing::DelayDenoiser>(480, 1.0f, true));
  };
  EngineSettings settings;
  settings.output_device = "Recorder";
  settings.enabled = false;
  Engine engine(settings, {[slow]() -> Expected<std::unique_ptr<DenoiseEngine>> { return slow(); }, slow});
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(engine.start_receive("Far End"));
  run_device_time(500ms);
  engine.stop();
  engine.stop_receive();

  EXPECT_EQ(engine.metrics->overruns.load(), 0U);
  EXPECT_EQ(engine.metrics->lost_frames.load(), 0U);
  for (const char* output : {"Recorder", "Speakers"}) {
    SCOPED_TRACE(output);
    const std::vector<float> played = system->device(output)->captured();
    std::size_t at = 0;
    while (at < played.size() && played[at] == 0.0f) at += 2;
    ASSERT_LT(at, played.size()) << "nothing played";
    std::size_t in_a_row = 1;
    for (; at + 2 < played.size() && played[at + 2] == played[at] + kStep; at += 2) ++in_a_row;
    EXPECT_EQ(at + 2, played.size()) << "a jump from sample " << played[at] / kStep << " to "
                                     << played[at + 2] / kStep;
    EXPECT_GT(in_a_row, 48000U / 10);
  }
}

// Both pipelines running on stepped device time: the microphone path plays
// into "Recorder", the receive path takes "Far End" and plays into
// "Speakers" (the first real output). Both inputs are a 440 Hz tone of peak
// 0.5. The configuration applied before the start holds the gain control at
// 0 dB (target at full scale, no gain above 0 dB), so the peak that comes out
// shows the limiter and the denoiser's attenuation limit alone.
class RunningPipelines : public ::testing::Test {
 protected:
  static PipelineConfig level_config(float limiter_threshold) {
    PipelineConfig config;
    config.agc_target_rms = 1.0f;
    config.agc_max_gain = 1.0f;
    config.limiter_threshold = limiter_threshold;
    return config;
  }

  void start(DenoiserFactories denoisers) {
    sim::SimulatedDeviceConfig far_end = mic("Far End", 48000, false);
    sim::SimulatedDeviceConfig recorder = speaker("Recorder");
    sim::SimulatedDeviceConfig speakers = speaker("Speakers");
    for (sim::SimulatedDeviceConfig* input : {&near_end_, &far_end}) input->source.level = 0.5;
    for (sim::SimulatedDeviceConfig* output : {&speakers, &recorder}) {
      output->sink = {.kind = sim::SinkKind::kMemory, .seconds = 20.0};
    }
    system_ = audio_io::testing::install_stepped({.devices = {near_end_, far_end, speakers, recorder}});
    EngineSettings settings;
    settings.output_device = "Recorder";
    engine_.emplace(settings, std::move(denoisers));
    engine_->apply_pipeline_config(level_config(0.95f));
    ASSERT_TRUE(engine_->start());
    ASSERT_TRUE(engine_->start_receive("Far End"));
  }
  void TearDown() override {
    if (!engine_) return;
    engine_->stop();
    engine_->stop_receive();
  }

  struct Peaks {
    float main = 0.0f;
    float receive = 0.0f;
  };
  // Plays 400 ms of device time, long enough for what either pipeline queued
  // before to have played out, then 300 ms more; returns the largest
  // magnitude each output played in those last 300 ms.
  Peaks play() {
    using namespace std::chrono_literals;
    const auto advance = [](std::chrono::milliseconds duration) {
      for (auto t = 0ms; t < duration; t += 10ms) {
        audio_io::testing::advance(10ms);
        std::this_thread::sleep_for(2ms);  // the pipeline threads take what the devices delivered
      }
    };
    advance(400ms);
    const std::size_t main_from = system_->device("Recorder")->captured().size();
    const std::size_t receive_from = system_->device("Speakers")->captured().size();
    advance(300ms);
    const auto peak = [](const std::vector<float>& played, std::size_t from) {
      float largest = 0.0f;
      for (std::size_t i = from; i < played.size(); i += 2) largest = std::fmax(largest, std::fabs(played[i]));
      return largest;
    };
    return {peak(system_->device("Recorder")->captured(), main_from),
            peak(system_->device("Speakers")->captured(), receive_from)};
  }

  sim::SimulatedDeviceConfig near_end_ = mic("Mic");
  std::shared_ptr<sim::SimulatedSystem> system_;
  std::optional<Engine> engine_;
  log::ScopedCapture capture_{"warn"};
};

// A configuration applied while both pipelines run reaches both: the limiter
// threshold drops from 0.95 to 0.25; a later one whose threshold is negative
// or not finite leaves 0.25 in force.
TEST_F(RunningPipelines, ConfigurationChangeReachesBoth) {
  start(stub_denoisers());
  const Peaks before = play();
  EXPECT_NEAR(before.main, 0.5f, 0.01f);
  EXPECT_NEAR(before.receive, 0.5f, 0.01f);

  const float thresholds[] = {0.25f, -1.0f, NAN, INFINITY};
  for (const float threshold : thresholds) {
    SCOPED_TRACE(threshold);
    engine_->apply_pipeline_config(level_config(threshold));
    const Peaks after = play();
    EXPECT_LE(after.main, 0.25f);
    EXPECT_GT(after.main, 0.23f);
    EXPECT_LE(after.receive, 0.25f);
    EXPECT_GT(after.receive, 0.23f);
  }
}

// A strength change reaches both pipelines at their next frame. The test
// denoiser cannot limit itself and silences everything it is given, so what
// comes out is the dry signal the chain mixes in at the limit's gain: half
// for Low (6 dB), a quarter for Medium (12 dB), nothing for High.
TEST_F(RunningPipelines, StrengthChangeReachesBoth) {
  start({[]() -> Expected<std::unique_ptr<DenoiseEngine>> {
           return std::unique_ptr<DenoiseEngine>(std::make_unique<testing::DelayDenoiser>(480, 0.0f, false));
         },
         [] { return std::unique_ptr<DenoiseEngine>(std::make_unique<testing::DelayDenoiser>(480, 0.0f, false)); }});
  struct Case {
    std::uint8_t strength;
    float peak;
  };
  const Case cases[] = {{0, 0.5f * 0.5011872f}, {1, 0.5f * 0.25118864f}, {2, 0.0f}, {0, 0.5f * 0.5011872f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.strength));
    engine_->set_strength(c.strength);
    const Peaks peaks = play();
    EXPECT_NEAR(peaks.main, c.peak, 0.005f);
    EXPECT_NEAR(peaks.receive, c.peak, 0.005f);
  }
}

}  // namespace
}  // namespace orvena::engine
