#include "engine/pipeline.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>
#include <pthread.h>
#include <sched.h>
#include <span>
#include <thread>
#include <vector>

#include "common/realtime.h"
#include "common/realtime_log.h"
#include "common/saturating_cast.h"
#include "engine/chain.h"
#include "engine/latency.h"
#include "engine/output.h"
#include "engine/resample.h"

namespace orvena::engine {
namespace {

constexpr const char* kTarget = "orvena_engine::pipeline";
constexpr std::size_t kFrame = 480;
constexpr std::size_t kMaxBacklog = 4800;  // 100 ms at 48 kHz
constexpr std::uint32_t kPipelineRate = 48000;
constexpr auto relaxed = std::memory_order_relaxed;

float rms_of(std::span<const float> frame) {
  float sum = 0.0f;
  for (float x : frame) sum += x * x;
  return std::sqrt(sum / static_cast<float>(frame.size()));
}

// Everything the loop keeps between frames, built once at start-up so the
// loop itself allocates nothing.
class PipelineLoop {
 public:
  PipelineLoop(SpscConsumer<float> capture, SpscProducer<float> playback, Chain chain, PipelineShared shared,
               StreamResampler input_converter, OutputStage output_stage)
      : capture_(std::move(capture)),
        playback_(std::move(playback)),
        chain_(std::move(chain)),
        shared_(std::move(shared)),
        input_converter_(std::move(input_converter)),
        output_stage_(std::move(output_stage)),
        driven_share_(driven_output_share(shared_.output_rate)) {
    if (shared_.quality) tracker_.emplace(shared_.quality, static_cast<std::uint32_t>(chain_.denoiser().latency()));
    backlog_.reserve((kPipelineRate / shared_.input_rate + 1) * capture_.capacity() + 6720);
    staging_.reserve(std::max<std::size_t>(1856, (shared_.output_rate / 50) & ~1u) + 64);
  }

  void run() {
    while (shared_.running->load(std::memory_order_acquire)) {
      bool took_frame;
      {
        RealtimeScope rt;
        took_frame = step_rt();
        // A record at most every 5 s, handed to the logging thread; never
        // waits for its lock.
        if (took_frame) shared_.metrics->maybe_log();
      }
      if (!took_frame) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

 private:
  // One pass: drains the capture ring and, when a frame is ready, processes
  // it and feeds the playback ring. False when there was no full frame.
  bool step_rt() noexcept {
    drain_capture_rt();
    if (backlog_.size() > kMaxBacklog) {
      shared_.metrics->lost_frames.fetch_add(backlog_.size() - kMaxBacklog, relaxed);
      backlog_.erase(backlog_.begin(), backlog_.end() - kMaxBacklog);
      shared_.metrics->dropped.fetch_add(1, relaxed);
      shared_.metrics->overruns.fetch_add(1, relaxed);
    } else if (backlog_.size() < kFrame) {
      return false;
    }
    std::copy_n(backlog_.begin(), kFrame, frame_.begin());
    backlog_.erase(backlog_.begin(), backlog_.begin() + kFrame);
    process_frame_rt();
    return true;
  }

  void drain_capture_rt() noexcept {
    const RingChunk<float> chunk = capture_.read_chunk(capture_.available());
    input_converter_.process(chunk.first, backlog_);
    input_converter_.process(chunk.second, backlog_);
    capture_.commit(chunk.size());
  }

  void process_frame_rt() noexcept {
    StreamHealth& health = *shared_.health;
    AtomicMetrics& metrics = *shared_.metrics;
    health.last_input_ms.store(health.now_ms(), relaxed);
    const auto t0 = std::chrono::steady_clock::now();

    const float rms_in = rms_of(frame_);
    const bool clipped =
        tracker_ && std::any_of(frame_.begin(), frame_.end(), [](float x) { return std::fabs(x) >= 0.99f; });

    const AttenuationLimit adaptive = chain_.adaptive().update(rms_in);
    const AttenuationLimit limit = attenuation_for(strength_from_byte(shared_.strength->load(relaxed)), adaptive);

    take_config_change_rt();

    const bool enabled = shared_.enabled->load(relaxed);
    ++processed_frames_;
    if (enabled) {
      chain_.denoise_stage(frame_, limit);
      if (shared_.gate) shared_.gate->process(frame_);
      chain_.limiter().process(frame_);
      if (processed_frames_ % 100 == 0) {
        shared_.gain_memory->store(saturating_cast<std::int32_t>(chain_.agc().gain_db() * 1000.0f), relaxed);
      }
    }

    const float rms_out = rms_of(frame_);
    const auto elapsed = std::chrono::steady_clock::now() - t0;
    const std::uint64_t process_us =
        elapsed.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
    metrics.input_rms.store(rms_in, relaxed);
    metrics.output_rms.store(rms_out, relaxed);
    metrics.process_us.store(process_us, relaxed);
    metrics.cpu_percent.store(static_cast<float>(process_us) / 10000.0f * 100.0f, relaxed);

    if (tracker_) record_quality_rt(process_us, rms_in, rms_out, clipped, enabled);

    coreaudio::DrivenOutput* const driven_output = shared_.driven_output.get();
    const bool driven = driven_output != nullptr && driven_output->driving();
    std::uint64_t device_buffer = health.output_buffer_frames.load(relaxed);
    // Driven, the device's side holds the cushion, and the level counts it.
    if (driven) device_buffer = std::max<std::uint64_t>(device_buffer, driven_share_);
    output_stage_.retarget(device_buffer);
    // One reading of the ring for both: what waits in it and what the device
    // took from it and has not played add up whatever the device did between.
    const std::size_t read = playback_.read_total();
    std::size_t queued = playback_.written_total() - read;
    double held = 0.0;
    const auto now_ns = static_cast<std::uint64_t>(UptimeClock::now().time_since_epoch().count());
    if (driven) {
      queued += static_cast<std::size_t>(std::lround(driven_output->held(now_ns, shared_.output_rate)));
    } else {
      held = health.output_clock.held(read, health.now_us(), shared_.output_rate);
    }
    staging_.clear();
    if (!output_stage_.process(frame_, queued, staging_, held)) {
      metrics.lost_frames.fetch_add(frame_.size(), relaxed);  // trimmed: a lasting excess
    }
    if (const std::size_t pushed = staging_.empty() ? 0 : playback_.push(staging_); pushed < staging_.size()) {
      metrics.dropped.fetch_add(1, relaxed);
      metrics.lost_frames.fetch_add(staging_.size() - pushed, relaxed);
    }
    if (driven_output != nullptr) {
      driven_output->set_written(playback_.written_total(), now_ns);
      driven_output->set_prime_frames(output_stage_.target() + shared_.output_rate / 100);
    }

    update_latency_rt(device_buffer, enabled);
    metrics.drift_ppm.store(output_stage_.converting() ? static_cast<float>(output_stage_.correction() * 1e6) : 0.0f,
                            relaxed);
    metrics.trims.store(output_stage_.trims(), relaxed);
  }

  // A change flag raised by the shell: take the new settings if the lock is
  // free right now, else keep the flag for a later frame.
  void take_config_change_rt() noexcept {
    if (!shared_.config_changed->exchange(false, std::memory_order_acq_rel)) return;
    std::unique_lock lock(shared_.config->mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
      shared_.config_changed->store(true, std::memory_order_release);
      return;
    }
    chain_.apply_config(shared_.config->value);
  }

  void record_quality_rt(std::uint64_t process_us, float rms_in, float rms_out, bool clipped, bool enabled) noexcept {
    QualitySample sample;
    const float floor = chain_.adaptive().floor_power();
    if (floor < std::numeric_limits<float>::max()) {
      sample.noise_floor_db = 10.0f * std::log10(std::fmax(1.5f * floor, 1e-14f));
    }
    sample.process_us = process_us;
    sample.input_rms = rms_in;
    sample.output_rms = rms_out;
    sample.clipped = clipped;
    if (enabled) sample.speech = chain_.agc().active();
    tracker_->record(sample);
  }

  void update_latency_rt(std::uint64_t output_buffer, bool processing) noexcept {
    const StreamHealth& health = *shared_.health;
    const float in_rate = static_cast<float>(shared_.input_rate);
    const float out_rate = static_cast<float>(shared_.output_rate);

    const std::uint64_t input_latency_us = health.input_latency_us.load(relaxed);
    const float input_device_ms =
        input_latency_us != 0 ? static_cast<float>(input_latency_us) / 1000.0f
                              : static_cast<float>(health.input_buffer_frames.load(relaxed)) * 1000.0f / in_rate;
    const std::uint64_t output_latency_us = health.output_latency_us.load(relaxed);
    const float output_device_ms =
        (output_latency_us != 0 ? static_cast<float>(output_latency_us) / 1000.0f
                                : static_cast<float>(output_buffer) * 1000.0f / out_rate) +
        static_cast<float>(health.output_device_latency_us.load(relaxed)) / 1000.0f;
    const float input_queue_ms =
        static_cast<float>(capture_.available() + input_converter_.pending()) * 1000.0f / in_rate;
    // With processing off the frames pass the denoiser and the limiter by,
    // and their delay with them.
    const std::size_t processing_delay = processing ? chain_.denoiser().latency() + Limiter::kLookahead : 0;
    const float pipeline_ms =
        static_cast<float>(processing_delay + backlog_.size() + input_converter_.converter_delay()) * 1000.0f /
        static_cast<float>(kPipelineRate);
    const float output_stage_ms =
        (static_cast<float>(output_stage_.smoothed_fill().value_or(0.0)) +
         static_cast<float>(output_stage_.converter_delay() + output_stage_.converter_pending())) *
        1000.0f / out_rate;

    const float total = input_device_ms + output_device_ms + input_queue_ms + pipeline_ms + output_stage_ms;
    smoothed_latency_ms_ = smoothed_latency_ms_ == 0.0f ? total : smoothed_latency_ms_ + 0.05f * (total - smoothed_latency_ms_);
    shared_.metrics->latency_us.store(saturating_cast<std::uint64_t>(std::fmax(smoothed_latency_ms_, 0.0f) * 1000.0f),
                                      relaxed);
  }

  SpscConsumer<float> capture_;
  SpscProducer<float> playback_;
  Chain chain_;
  PipelineShared shared_;
  std::optional<QualityTracker> tracker_;
  StreamResampler input_converter_;
  OutputStage output_stage_;
  std::vector<float> backlog_;
  std::vector<float> staging_;
  std::array<float, kFrame> frame_{};
  std::size_t driven_share_;  // see driven_output_share
  std::uint32_t processed_frames_ = 0;
  float smoothed_latency_ms_ = 0.0f;
};

}  // namespace

void set_realtime_priority() {
  sched_param param{};
  param.sched_priority = 75;
  const int result = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  if (result != 0) {
    ORVENA_RT_WARN("orvena_engine::platform::macos", "Failed to set real-time priority (errno: {}), continuing",
                   result);
  }
}

// Every record of this thread goes through the real-time log queue: the
// devices already run, so even a start-up record must not wait for the output.
void run_pipeline(SpscConsumer<float> capture, SpscProducer<float> playback, std::unique_ptr<DenoiseEngine> denoiser,
                  PipelineShared shared) {
  set_realtime_priority();
  ORVENA_RT_INFO(kTarget, "Pipeline thread started");

  shared.input_rate = std::max<std::uint32_t>(shared.input_rate, 1);
  shared.output_rate = std::max<std::uint32_t>(shared.output_rate, 1);

  Chain chain(std::move(denoiser));
  {
    std::lock_guard lock(shared.config->mutex);
    chain.apply_config(shared.config->value);
  }
  const std::int32_t remembered = shared.gain_memory->load(relaxed);
  if (remembered != kNoGainMemory) chain.agc().restore_gain(static_cast<float>(remembered) / 1000.0f);

  auto input_converter = StreamResampler::create(shared.input_rate, kPipelineRate,
                                                 std::max<std::size_t>(16, shared.input_rate / 100));
  // The stage holds the level the output primes to: the cushion less the
  // frame the ring swings by (the stage adds the device's buffer, at least
  // 5 ms, to its base). A higher target would add that much delay for good
  // once a drift switches the rate control on.
  const std::uint32_t rate = shared.output_rate;
  const std::size_t base_target = output_prefill(rate) - rate / 100 - rate / 200;
  auto output_stage = OutputStage::create(rate, base_target, playback.capacity());
  if (!input_converter || !output_stage) {
    // Unreachable with rates of at least 1 Hz; kept as a value, not a crash.
    const Error& error = !input_converter ? input_converter.error() : output_stage.error();
    ORVENA_RT_ERROR(kTarget, "Pipeline cannot convert rates", log::rt_field("error", error.chain()));
    return;
  }
  // One drain takes at most a full capture ring (after a stall).
  input_converter->reserve_input(capture.capacity());
  const bool input_resampled = input_converter->converting();
  const bool output_resampled = output_stage->converting();
  ORVENA_RT_INFO(kTarget, "Pipeline rates", log::rt_field("in_rate", shared.input_rate),
                 log::rt_field("out_rate", shared.output_rate), log::rt_field("input_resampled", input_resampled),
                 log::rt_field("output_resampled", output_resampled));

  PipelineLoop loop(std::move(capture), std::move(playback), std::move(chain), std::move(shared),
                    std::move(*input_converter), std::move(*output_stage));
  loop.run();
  ORVENA_RT_INFO(kTarget, "Pipeline thread stopped");
}

}  // namespace orvena::engine
