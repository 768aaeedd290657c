/*
 * Runs two audio pipelines, one from the microphone to the chosen output or a virtual cable, the
 * other from a given input to a real speaker. Each start finds its devices, plans two rings,
 * builds the denoiser and then the streams, sets its running flag, spawns the thread that works
 * between the rings, and then plays the streams. The matching stop clears the flag, drops the
 * streams and joins the thread, and it also cleans up after a start that failed part-way. Both
 * pipelines read the same strength, enabled flag and configuration, but have their own metrics,
 * health and running flag.
 */
#include "engine/engine.h"

#include <algorithm>

#include "common/log.h"
#include "engine/capture.h"
#include "engine/output.h"
#include "platform/coreaudio/device_provider.h"

namespace orvena::engine {
namespace {

constexpr const char* kTarget = "orvena_engine";
// For values that stand alone, such as rates and strength; flags that other threads act on, such
// as running and config-changed, are stored with release instead.
constexpr auto relaxed = std::memory_order_relaxed;

// An unreadable name becomes an empty string, so a failed name query does not fail a start that
// only wants it for the log.
std::string name_or_empty(const audio_io::Device& device) {
  auto name = device.name();
  return name ? *name : std::string();
}

// The pipeline thread's body: owns everything it is handed until it returns.
std::function<void()> pipeline_body(SpscConsumer<float> capture, SpscProducer<float> playback,
                                    std::unique_ptr<DenoiseEngine> denoiser, PipelineShared shared) {
  // std::function needs a copyable callable: the move-only parts travel in a
  // shared box that the thread empties.
  struct Parts {
    SpscConsumer<float> capture;
    SpscProducer<float> playback;
    std::unique_ptr<DenoiseEngine> denoiser;
    PipelineShared shared;
  };
  auto parts = std::make_shared<Parts>(Parts{std::move(capture), std::move(playback), std::move(denoiser),
                                             std::move(shared)});
  return [parts] {
    // The parts are moved out of the box, so the body is good for one call; a second would hand
    // over emptied parts.
    run_pipeline(std::move(parts->capture), std::move(parts->playback), std::move(parts->denoiser),
                 std::move(parts->shared));
  };
}

// The devices and rings a pipeline start prepares before any stream exists.
struct PipelinePlan {
  audio_io::Device input;
  audio_io::Device output;
  std::size_t capture_capacity;
  std::size_t playback_capacity;
};

// A device that reports 0 Hz cannot be streamed: the pipeline would convert
// from (or to) a rate of 1 Hz and reserve hundreds of megabytes for it.
Error zero_rate(const char* kind, const audio_io::Device& device) {
  return Error(std::string(kind) + " « " + name_or_empty(device) + " » annonce une fréquence d'échantillonnage de 0 Hz.");
}

// Reads both default configurations before any ring or stream exists, so a missing configuration
// or a 0 Hz rate ends the start with nothing to undo. The input is checked first, and its error
// wins when both devices fail.
Expected<PipelinePlan> plan_rings(const audio_io::Device& input, const audio_io::Device& output) {
  auto input_config = default_input_config(input);
  if (!input_config) return std::move(input_config).error();
  if (input_config->sample_rate == 0) return zero_rate("Le micro", input);
  auto output_config = default_output_config(output);
  if (!output_config) return std::move(output_config).error();
  if (output_config->sample_rate == 0) return zero_rate("La sortie", output);
  return PipelinePlan{input, output, capture_ring_capacity(input_config->sample_rate),
                      playback_ring_capacity(output_config->sample_rate)};
}

}  // namespace

// A tenth of a second's worth, but at least 4096: 48000 Hz gives 4800, while 16000 Hz would give
// 1600 and is raised to 4096.
std::size_t capture_ring_capacity(std::uint32_t input_rate) { return std::max<std::size_t>(4096, input_rate / 10); }
// A quarter of a second's worth with the same floor: 48000 Hz gives 12000, and 16000 Hz gives
// 4000, raised to 4096.
std::size_t playback_ring_capacity(std::uint32_t output_rate) { return std::max<std::size_t>(4096, output_rate / 4); }

// strength_ and enabled_ read from settings because engine_settings has been moved from by then;
// this needs settings to be declared ahead of them in the class, since members initialise in
// declaration order.
Engine::Engine(EngineSettings engine_settings, DenoiserFactories denoisers)
    : settings(std::move(engine_settings)),
      strength_(std::make_shared<std::atomic<std::uint8_t>>(settings.strength)),
      enabled_(std::make_shared<std::atomic<bool>>(settings.enabled)),
      denoisers_(std::move(denoisers)) {}

Engine::~Engine() {
  stop();
  stop_receive();
}

Status Engine::start() {
  // Starting while already running succeeds and changes nothing, so altered devices or channel
  // mode need a stop() first.
  if (running->load(std::memory_order_acquire)) return {};

  auto input = find_input_device(settings.input_device);
  if (!input) return std::move(input).error();
  std::optional<std::string> output_name = settings.output_device;
  // Past this block output_name always holds a value: the configured output, or the virtual cable
  // that was found.
  if (!output_name) {
    output_name = find_virtual_cable();
    if (!output_name) return Error("Micro virtuel non installé. Installez-le depuis ORVENA.");
  }
  auto output = find_output_device(output_name);
  if (!output) return std::move(output).error();
  ORVENA_INFO(kTarget, "Starting audio engine", log::field("input", name_or_empty(*input)),
              log::field("output", name_or_empty(*output)));

  auto plan = plan_rings(*input, *output);
  if (!plan) return std::move(plan).error();
  auto capture_ring = make_spsc_ring<float>(plan->capture_capacity);
  auto playback_ring = make_spsc_ring<float>(plan->playback_capacity);
  health->reset_at(health->now_ms());
  // The denoiser before the streams: a stream runs from the moment it is
  // built, and nothing reads the capture ring (100 ms) until the pipeline
  // thread does; DeepFilterNet takes 150-300 ms to build.
  std::unique_ptr<DenoiseEngine> denoiser = create_denoise_engine(denoisers_);

  auto capture = build_input_stream(*input, std::move(capture_ring.producer), metrics, health, settings.channel_mode);
  // No driven client has been started and no thread runs yet, so leaving here needs no stop().
  if (!capture) return std::move(capture).error();
  // The stream renders from the moment it is built: whoever drives the
  // output's clock waits for its audio from then on.
  driven_output_ = coreaudio::device_driven_output(output->audio_device_id);
  if (driven_output_) driven_output_->start_client();
  auto playback = build_output_stream(*output, std::move(playback_ring.consumer), metrics, health, driven_output_);
  if (!playback) {
    // The client was started just before the build, so a failed build has to end it here.
    stop_driven_client();
    return std::move(playback).error();
  }

  metrics->input_rate.store(capture->config.sample_rate, relaxed);
  metrics->output_rate.store(playback->config.sample_rate, relaxed);
  input_name = name_or_empty(*input);
  transport_ = input_transport(input_name);
  input_rate_ = capture->config.sample_rate;

  // Set before either thread is spawned, because both end when they see it cleared. From here on,
  // failures go through stop() to clear it again.
  running->store(true, std::memory_order_release);

  // Carries frames from the pipeline, which gets the producer through its gate, to the Voice Lock
  // worker, which gets the consumer.
  auto tap_ring = make_spsc_ring<voicelock::TapFrame>(voicelock::kTapRingFrames);
  auto worker = voicelock::VoiceLock::spawn_worker(voice_lock, std::move(tap_ring.consumer), running);
  if (!worker) {
    stop();
    return Error("Failed to spawn Voice Lock thread", std::move(worker).error());
  }
  voicelock_thread_ = std::move(*worker);
  // Set before the pipeline thread exists, so the pipeline cannot begin with a gate state left
  // from an earlier run.
  voice_lock->gate_cell()->store_state(voicelock::GateState::Unknown);

  // The gate starts empty and is filled by the emplace below, which moves the tap producer into
  // it. agc_gain_memory_ is a member, so the same cell is handed to the pipeline at each start.
  PipelineShared shared{quality_,        metrics,         strength_,       enabled_,
                        running,         config_,         config_changed_, agc_gain_memory_,
                        health,          std::nullopt,    capture->config.sample_rate,
                        playback->config.sample_rate,     driven_output_};
  shared.gate.emplace(std::move(tap_ring.producer), voice_lock->enabled_cell(), voice_lock->gate_cell());
  auto pipeline = Thread::spawn("orvena-pipeline", pipeline_body(std::move(capture_ring.consumer),
                                                                  std::move(playback_ring.producer),
                                                                  std::move(denoiser), std::move(shared)));
  if (!pipeline) {
    // The Voice Lock thread already runs at this point; stop() clears the flag it watches and
    // joins it.
    stop();
    return Error("Failed to spawn pipeline thread", std::move(pipeline).error());
  }
  pipeline_thread_ = std::move(*pipeline);

  // The outcome is kept instead of returned at once, because the streams must first become
  // members. When the input fails to play, the output is not tried.
  Status started;
  if (auto played = capture->stream.play(); !played) {
    started = Error("Failed to start input stream", played.error().to_error());
  } else if (auto played_out = playback->stream.play(); !played_out) {
    started = Error("Failed to start output stream", played_out.error().to_error());
  }
  // Stored even when play() failed, so that stop() closes them in its usual order, before it joins
  // the threads.
  input_stream_ = std::move(capture->stream);
  output_stream_ = std::move(playback->stream);
  if (!started) {
    stop();
    return started;
  }
  // Created once both streams play, so its baseline leaves out slips the devices counted during
  // set-up.
  slip_watch_.emplace(metrics, std::vector{input->audio_device_id, output->audio_device_id});
  health->reset();
  health->output_device_latency_us.store(output_device_latency_us(*output, playback->config.sample_rate), relaxed);
  ORVENA_INFO(kTarget, "Audio engine started");
  return {};
}

void Engine::stop_driven_client() {
  // From now on whoever drives the output's clock waits for nothing.
  if (driven_output_) driven_output_->stop_client();
  // Emptying the pointer makes a second call do nothing, which matters because start() may call
  // this and a later stop() calls it again.
  driven_output_.reset();
}

void Engine::stop() {
  // Release: pairs with the acquire loads of the pipeline and Voice Lock
  // threads, which end on seeing it cleared. Only a start leaves anything
  // to stop: stopping an engine that never ran (a launch that handed over
  // to the running instance, on its way out) logs nothing.
  const bool was_running = running->exchange(false, std::memory_order_release);
  // Dropped first, so slips the devices count while the streams close stay out of the metrics.
  slip_watch_.reset();
  stop_driven_client();
  input_stream_.reset();
  output_stream_.reset();
  // A thread that ended by a fault is joined all the same; its fault is dropped.
  if (pipeline_thread_) (void)pipeline_thread_->join();
  pipeline_thread_.reset();
  if (voicelock_thread_) (void)voicelock_thread_->join();
  voicelock_thread_.reset();
  // Cleared once the streams are gone and the threads joined; 0 then stands for no stream on that
  // side.
  metrics->input_rate.store(0, relaxed);
  metrics->output_rate.store(0, relaxed);
  if (was_running) ORVENA_INFO(kTarget, "Audio engine stopped");
}

// Follows the same order as start(), with a real speaker as output, no Voice Lock worker and no
// driven client. It has its own running flag, so either pipeline can start or stop while the other
// runs.
Status Engine::start_receive(const std::string& input_device) {
  if (rx_running_->load(std::memory_order_acquire)) return {};

  auto input = find_input_device(input_device);
  if (!input) return std::move(input).error();
  auto output = find_real_output_device();
  if (!output) return Error("No real output device found for receive pipeline");
  ORVENA_INFO(kTarget, "Starting receive pipeline", log::field("input", name_or_empty(*input)),
              log::field("output", name_or_empty(*output)));

  auto plan = plan_rings(*input, *output);
  if (!plan) return std::move(plan).error();
  auto capture_ring = make_spsc_ring<float>(plan->capture_capacity);
  auto playback_ring = make_spsc_ring<float>(plan->playback_capacity);
  // Made anew for each start and kept apart from the members, so received audio does not count in
  // the microphone's figures.
  auto rx_metrics = std::make_shared<AtomicMetrics>();
  auto rx_health = std::make_shared<StreamHealth>();
  // Before the streams, as for the microphone.
  std::unique_ptr<DenoiseEngine> denoiser = create_denoise_engine(denoisers_);

  auto capture =
      build_input_stream(*input, std::move(capture_ring.producer), rx_metrics, rx_health, ChannelMode::average());
  if (!capture) return std::move(capture).error();
  auto playback = build_output_stream(*output, std::move(playback_ring.consumer), rx_metrics, rx_health);
  if (!playback) return std::move(playback).error();

  // As in start(), set before the spawn, or the thread could see it cleared and end at once.
  rx_running_->store(true, std::memory_order_release);
  // strength_, enabled_ and config_ are the very cells the microphone pipeline reads, so one
  // setter reaches both. The gain memory is a new cell holding kNoGainMemory, so no gain carries
  // over from an earlier receive run or from the microphone.
  PipelineShared shared{nullptr,
                        rx_metrics,
                        strength_,
                        enabled_,
                        rx_running_,
                        config_,
                        rx_config_changed_,
                        std::make_shared<std::atomic<std::int32_t>>(kNoGainMemory),
                        rx_health,
                        std::nullopt,
                        capture->config.sample_rate,
                        playback->config.sample_rate,
                        nullptr};  // a real speaker: its clock is its own
  auto thread = Thread::spawn("orvena-rx-pipeline", pipeline_body(std::move(capture_ring.consumer),
                                                                   std::move(playback_ring.producer),
                                                                   std::move(denoiser), std::move(shared)));
  if (!thread) {
    stop_receive();
    return Error("Failed to spawn receive pipeline thread", std::move(thread).error());
  }
  rx_thread_ = std::move(*thread);

  Status started;
  if (auto played = capture->stream.play(); !played) {
    started = Error("Failed to start receive input stream", played.error().to_error());
  } else if (auto played_out = playback->stream.play(); !played_out) {
    started = Error("Failed to start receive output stream", played_out.error().to_error());
  }
  // Kept even after a failed play(), so that stop_receive() closes them before joining the thread.
  rx_input_stream_ = std::move(capture->stream);
  rx_output_stream_ = std::move(playback->stream);
  if (!started) {
    stop_receive();
    return started;
  }
  rx_slip_watch_.emplace(rx_metrics, std::vector{input->audio_device_id, output->audio_device_id});
  rx_health->output_device_latency_us.store(output_device_latency_us(*output, playback->config.sample_rate), relaxed);
  ORVENA_INFO(kTarget, "Receive pipeline started");
  return {};
}

void Engine::stop_receive() {
  // Release: pairs with the receive pipeline's acquire load. As stop().
  const bool was_running = rx_running_->exchange(false, std::memory_order_release);
  rx_slip_watch_.reset();
  rx_input_stream_.reset();
  rx_output_stream_.reset();
  // Joined after the flag is cleared; the other way round, the wait would have nothing to end it.
  if (rx_thread_) (void)rx_thread_->join();
  rx_thread_.reset();
  if (was_running) ORVENA_INFO(kTarget, "Receive pipeline stopped");
}

void Engine::set_enabled(bool enabled) {
  // Changes the live value only; settings.enabled keeps what it held.
  enabled_->store(enabled, relaxed);
  ORVENA_DEBUG(kTarget, "Processing toggled", log::field("enabled", enabled));
}

void Engine::set_strength(std::uint8_t strength) {
  strength_->store(strength, relaxed);
  ORVENA_DEBUG(kTarget, "Strength changed", log::field("strength", static_cast<unsigned>(strength)));
}

std::uint8_t Engine::strength() const { return strength_->load(relaxed); }

// The value is written under the mutex before the flags are raised with release, so a pipeline
// that sees its flag finds the new configuration. Each pipeline has a flag of its own, so one that
// clears its flag does not hide the change from the other.
void Engine::apply_pipeline_config(const PipelineConfig& config) {
  {
    std::lock_guard lock(config_->mutex);
    config_->value = config;
  }
  config_changed_->store(true, std::memory_order_release);
  rx_config_changed_->store(true, std::memory_order_release);
  ORVENA_INFO(kTarget, "Pipeline config applied from calibration");
}

PipelineConfig Engine::dsp_config() const {
  // The copy is made while the lock is held, so the caller cannot get a half-written
  // configuration.
  std::lock_guard lock(config_->mutex);
  return config_->value;
}

// Joins the running summary with the transport and rate noted by the last start(). stop() leaves
// those two as they are, so a summary read after a call still describes its microphone.
CallQuality Engine::call_quality() const {
  CallQuality quality = CallQuality::summary(*quality_);
  quality.mic_transport = std::string(transport_name(transport_));
  quality.mic_rate = input_rate_;
  return quality;
}

// Only raises a request, so the figures may not be reset yet when this returns.
void Engine::reset_call_quality() { quality_->reset_requested.store(true, std::memory_order_release); }

}  // namespace orvena::engine
