#include "engine/pipeline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>

#include "common/log.h"
#include "common/testing/alloc_counter.h"
#include "common/thread.h"
#include "deepfilter/testing/scripted_networks.h"
#include "engine/denoise/deepfilter.h"
#include "engine/denoise/testing/delay_denoiser.h"
#include "engine/processing/limiter.h"

namespace orvena::engine {
namespace {

using namespace std::chrono_literals;

// The pipeline thread between rings the test owns: the test plays the capture
// callback and the output callback.
class PipelineHarness {
 public:
  explicit PipelineHarness(std::size_t capture_capacity = 8192) {
    auto capture = make_spsc_ring<float>(capture_capacity);
    auto playback = make_spsc_ring<float>(12000);
    capture_ = std::move(capture.producer);
    playback_ = std::move(playback.consumer);
    capture_consumer_ = std::move(capture.consumer);
    playback_producer_ = std::move(playback.producer);
  }
  ~PipelineHarness() { stop(); }

  // The handles below as they are now go to the thread.
  void start(std::unique_ptr<DenoiseEngine> denoiser = std::make_unique<testing::DelayDenoiser>(480, 1.0f, true)) {
    PipelineShared shared;
    shared.metrics = metrics;
    shared.strength = strength;
    shared.enabled = enabled;
    shared.running = running;
    shared.config = config;
    shared.config_changed = config_changed;
    shared.gain_memory = gain_memory;
    shared.health = std::make_shared<StreamHealth>();
    shared.input_rate = input_rate;
    shared.output_rate = 48000;
    running->store(true);
    auto parts = std::make_shared<std::pair<std::unique_ptr<DenoiseEngine>, PipelineShared>>(std::move(denoiser),
                                                                                              std::move(shared));
    auto body = [this, parts] {
      run_pipeline(std::move(capture_consumer_), std::move(playback_producer_), std::move(parts->first),
                   std::move(parts->second));
    };
    auto spawned = Thread::spawn("orvena-pipeline", body);
    ASSERT_TRUE(spawned);
    thread_ = std::move(*spawned);
  }
  // One silent frame through, so the thread is past its start-up (where it
  // locks the configuration once and does not yet read the ring).
  void warm_up() { stream(std::vector<float>(480, 0.0f)); }
  void stop() {
    running->store(false);
    if (thread_.joinable()) (void)thread_.join();
  }
  void push(const std::vector<float>& samples) { ASSERT_EQ(capture_.push(samples), samples.size()); }
  // Plays both callbacks for a long input: pushes it as room appears and
  // discards what comes out.
  // Returns what came out.
  std::vector<float> stream(const std::vector<float>& samples) {
    std::span<const float> rest(samples);
    std::vector<float> out;
    std::vector<float> chunk(12000);
    const auto collect = [&] {
      chunk.resize(12000);
      chunk.resize(playback_.pop(chunk));
      out.insert(out.end(), chunk.begin(), chunk.end());
    };
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!rest.empty() && std::chrono::steady_clock::now() < deadline) {
      // The next piece only once the pipeline took the last: a thread that is
      // slow to be scheduled never sees a backlog it would have to trim.
      if (capture_.queued() == 0) rest = rest.subspan(capture_.push(rest.first(std::min<std::size_t>(rest.size(), 960))));
      collect();
      std::this_thread::sleep_for(1ms);
    }
    drain();
    collect();
    return out;
  }
  // Waits (bounded) until the playback ring holds `count` samples, then takes them.
  std::vector<float> take(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (playback_.available() < count && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    std::vector<float> out(std::min(count, playback_.available()));
    playback_.pop(out);
    return out;
  }
  // Waits (bounded) until the pipeline has taken everything from the capture ring.
  void drain() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (capture_.queued() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(5ms);
  }

  std::shared_ptr<AtomicMetrics> metrics = std::make_shared<AtomicMetrics>();
  std::shared_ptr<std::atomic<std::uint8_t>> strength = std::make_shared<std::atomic<std::uint8_t>>(2);
  std::uint32_t input_rate = 48000;
  std::shared_ptr<std::atomic<bool>> enabled = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<SharedConfig> config = std::make_shared<SharedConfig>();
  std::shared_ptr<std::atomic<bool>> config_changed = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::int32_t>> gain_memory = std::make_shared<std::atomic<std::int32_t>>(kNoGainMemory);

 private:
  SpscProducer<float> capture_;
  SpscConsumer<float> playback_;
  SpscConsumer<float> capture_consumer_;
  SpscProducer<float> playback_producer_;
  Thread thread_;
};

// The scripted networks with an encoder that fails every step, with an error
// that allocates nothing (it fits the string's own buffer), as the runtime's
// own steps allocate nothing.
class FailingNetworks final : public deepfilter::DfNetworks {
 public:
  std::span<float> feat_erb_rt() noexcept override { return scripted_.feat_erb_rt(); }
  std::span<float> feat_spec_rt() noexcept override { return scripted_.feat_spec_rt(); }
  Expected<float> run_encoder_rt() noexcept override { return Error("encoder failed"); }
  Expected<std::span<const float>> run_erb_decoder_rt() noexcept override { return scripted_.run_erb_decoder_rt(); }
  Expected<std::span<const float>> run_df_decoder_rt() noexcept override { return scripted_.run_df_decoder_rt(); }

 private:
  deepfilter::testing::ScriptedNetworks scripted_{1, 32, 96, 5, 1};
};

// The DeepFilterNet adapter over the stored model's settings and failing networks.
std::unique_ptr<DenoiseEngine> failing_deepfilter() {
  auto params = deepfilter::DfParams::default_params();
  EXPECT_TRUE(params);
  auto runner = deepfilter::DfRunner::create(
      std::move(*params), engine_df_run_settings(),
      [](const deepfilter::DfParams&, const deepfilter::IniSection&, const deepfilter::IniSection&,
         const deepfilter::DfRunSettings&) -> Expected<std::unique_ptr<deepfilter::DfNetworks>> {
        return std::unique_ptr<deepfilter::DfNetworks>(std::make_unique<FailingNetworks>());
      });
  EXPECT_TRUE(runner);
  return DeepFilterDenoiser::from_runner(std::move(*runner));
}

std::vector<float> sine(std::size_t n, float amplitude) {
  std::vector<float> samples(n);
  for (std::size_t i = 0; i < n; ++i) {
    samples[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(i) / 48000.0));
  }
  return samples;
}

std::vector<float> ramp(std::size_t n, float step) {
  std::vector<float> samples(n);
  for (std::size_t i = 0; i < n; ++i) samples[i] = step * static_cast<float>(i % 1000);
  return samples;
}

TEST(Pipeline, DisabledProcessingPassesFramesUntouched) {
  log::ScopedCapture capture("info");
  PipelineHarness pipeline;
  pipeline.enabled->store(false);
  pipeline.start();
  pipeline.warm_up();
  const std::vector<float> input = ramp(480 * 20, 0.0005f);
  const std::vector<float> output = pipeline.stream(input);
  EXPECT_EQ(output, input);
  pipeline.stop();
  EXPECT_EQ(pipeline.gain_memory->load(), kNoGainMemory);
  EXPECT_TRUE(capture.sink().contains(log::Level::Info, "Pipeline rates"));
  EXPECT_TRUE(capture.sink().contains(log::Level::Info, "Pipeline thread stopped"));
}

// The delay a listener hears, as the engine estimates it: with processing
// off the frames pass the denoiser and the limiter by, so their delay drops
// out of the estimate as it drops out of the audio.
TEST(Pipeline, TheDelayEstimateCountsTheDenoiserOnlyWhileProcessing) {
  constexpr std::size_t kDenoiserDelay = 1440;
  float estimate_ms[2] = {};
  for (const bool processing : {false, true}) {
    PipelineHarness pipeline;
    pipeline.enabled->store(processing);
    pipeline.start(std::make_unique<testing::DelayDenoiser>(kDenoiserDelay, 1.0f, true));
    pipeline.warm_up();
    (void)pipeline.stream(sine(480 * 300, 0.05f));
    estimate_ms[processing ? 1 : 0] = static_cast<float>(pipeline.metrics->latency_us.load()) / 1000.0f;
    pipeline.stop();
  }
  const float processing_ms = static_cast<float>(kDenoiserDelay + Limiter::kLookahead) / 48.0f;
  EXPECT_NEAR(estimate_ms[1] - estimate_ms[0], processing_ms, 3.0f)
      << "off " << estimate_ms[0] << " ms, on " << estimate_ms[1] << " ms";
}

TEST(Pipeline, BacklogAboveHundredMillisecondsKeepsTheNewest) {
  PipelineHarness pipeline;
  pipeline.enabled->store(false);
  pipeline.push(ramp(6000, 0.0005f));  // waiting before the thread's first pass
  pipeline.start();
  pipeline.drain();
  EXPECT_EQ(pipeline.metrics->dropped.load(), 1u);
  EXPECT_EQ(pipeline.metrics->overruns.load(), 1u);
  // 4800 newest samples kept: ten frames come out, the first starting at sample 1200.
  const std::vector<float> output = pipeline.take(4800);
  ASSERT_EQ(output.size(), 4800u);
  EXPECT_EQ(output[0], 0.0005f * 200.0f);
}

// A stall lets the capture ring of a 44.1 kHz microphone fill up (100 ms);
// the next pass drains it whole through the input converter, with no
// allocation on the pipeline thread.
TEST(Pipeline, DrainingAFullCaptureRingAllocatesNothing) {
  PipelineHarness pipeline(4410);
  pipeline.input_rate = 44100;
  pipeline.enabled->store(false);
  pipeline.push(ramp(4410, 0.0001f));
  const auto allocations = orvena::testing::realtime_allocation_count();
  pipeline.start();
  pipeline.drain();
  pipeline.stop();
  EXPECT_EQ(orvena::testing::realtime_allocation_count(), allocations);
  EXPECT_EQ(pipeline.metrics->dropped.load(), 0u);
}

TEST(Pipeline, RestartResumesAtTheRememberedGain) {
  PipelineHarness pipeline;
  pipeline.gain_memory->store(6000);  // 6 dB
  pipeline.start();
  pipeline.warm_up();
  pipeline.stream(std::vector<float>(480 * 101, 0.0f));  // silence: the gain holds
  pipeline.stop();
  EXPECT_EQ(pipeline.gain_memory->load(), 6000);

  PipelineHarness clamped;
  clamped.gain_memory->store(-40000);  // below the -12 dB floor
  clamped.start();
  clamped.warm_up();
  clamped.stream(std::vector<float>(480 * 101, 0.0f));
  clamped.stop();
  EXPECT_EQ(clamped.gain_memory->load(), -12000);
}

TEST(Pipeline, ConfigurationChangeWaitsForABusyLock) {
  PipelineHarness pipeline;
  pipeline.start();
  pipeline.warm_up();
  {
    std::lock_guard busy(pipeline.config->mutex);
    pipeline.config->value.limiter_threshold = 0.5f;
    pipeline.config_changed->store(true);
    pipeline.stream(std::vector<float>(480 * 5, 0.0f));
    EXPECT_TRUE(pipeline.config_changed->load());  // kept for a later frame
  }
  pipeline.stream(std::vector<float>(480 * 5, 0.0f));
  EXPECT_FALSE(pipeline.config_changed->load());
}

// The records of the pipeline thread go through the real-time log queue: a
// clipping microphone, a denoiser that fails every frame, a 6 dB limit set
// and the stats record all cost no allocation and no lock there, and all
// reach the log with their texts, levels and fields.
TEST(Pipeline, ClippingDenoiserErrorsAndStatsAllocateAndLockNothing) {
  log::ScopedCapture capture("debug");
  PipelineHarness pipeline;
  pipeline.metrics = std::make_shared<AtomicMetrics>(MonotonicClock::now() - std::chrono::seconds(10));
  pipeline.strength->store(0);  // Low: a 6 dB limit, asked for once
  std::unique_ptr<DenoiseEngine> denoiser = failing_deepfilter();
  const auto allocations = orvena::testing::realtime_allocation_count();
  const auto locks = orvena::testing::realtime_lock_count();
  pipeline.start(std::move(denoiser));
  pipeline.stream(sine(480 * 20, 1.5f));
  pipeline.stop();
  EXPECT_EQ(orvena::testing::realtime_allocation_count(), allocations);
  EXPECT_EQ(orvena::testing::realtime_lock_count(), locks);

  std::vector<std::string> first_frame;
  int clipping = 0, errors = 0, stats = 0;
  for (const auto& e : capture.sink().entries()) {
    if (e.message.starts_with("Possible clipping detected (")) {
      EXPECT_EQ(e.level, log::Level::Warn);
      EXPECT_EQ(e.target, "orvena_deepfilter");
      EXPECT_TRUE(e.message.ends_with(").")) << e.message;
      ++clipping;
    } else if (e.message == "DeepFilter error: encoder failed") {
      EXPECT_EQ(e.level, log::Level::Warn);
      EXPECT_EQ(e.target, "orvena_engine::denoise::deepfilter");
      ++errors;
    } else if (e.message == "pipeline stats") {
      EXPECT_EQ(e.level, log::Level::Info);
      EXPECT_EQ(e.fields.size(), 13u);
      EXPECT_TRUE(e.field("cpu").ends_with("%"));
      ++stats;
    } else if (e.message != "Setting attenuation limit to 6.0 dB") {
      continue;
    }
    if (first_frame.size() < 4) first_frame.push_back(e.message.substr(0, 12));
  }
  EXPECT_EQ(first_frame, (std::vector<std::string>{"Setting atte", "Possible cli", "DeepFilter e", "pipeline sta"}));
  EXPECT_EQ(clipping, 20);
  EXPECT_EQ(errors, 20);
  EXPECT_EQ(stats, 1);
}

}  // namespace
}  // namespace orvena::engine
