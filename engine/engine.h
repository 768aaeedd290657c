// The audio engine: two independent pipelines sharing the strength, the
// enabled flag and the processing configuration.
//   - main: the microphone, the chain with the Voice Lock gate, played into
//     the virtual output ("ORVENA Output");
//   - receive: a named (usually virtual) input carrying far-end audio, the
//     chain without gate, played on a real speaker.
// The shell keeps exactly one engine behind its mutex and calls every method
// with it held; the members other threads touch are shared atomics.
//
//   Engine engine(EngineSettings{});
//   if (auto started = engine.start(); !started) show(started.error().message());
//   engine.set_strength(1);
//   engine.stop();
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "audio-io/stream.h"
#include "common/error.h"
#include "common/thread.h"
#include "engine/denoise/factory.h"
#include "engine/device_slips.h"
#include "engine/health.h"
#include "engine/metrics.h"
#include "engine/pipeline.h"
#include "engine/pipeline_config.h"
#include "engine/platform/macos.h"
#include "engine/quality.h"
#include "engine/settings.h"
#include "engine/voicelock/voice_lock.h"

namespace orvena::engine {

// Ring sizes from the devices' default rates: 100 ms of capture and 250 ms
// of playback, never below 4096 samples.
std::size_t capture_ring_capacity(std::uint32_t input_rate);
std::size_t playback_ring_capacity(std::uint32_t output_rate);

class Engine {
 public:
  // Opens no device and starts no thread. `denoisers` chooses the denoiser
  // each pipeline start builds (tests hand in their own).
  explicit Engine(EngineSettings settings, DenoiserFactories denoisers = default_denoiser_factories());
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  Status start();
  void stop();
  Status start_receive(const std::string& input_device);
  void stop_receive();

  void set_enabled(bool enabled);
  void set_strength(std::uint8_t strength);
  // The byte last set (any value; above 2 counts as Auto).
  std::uint8_t strength() const;
  void apply_pipeline_config(const PipelineConfig& config);
  PipelineConfig dsp_config() const;
  CallQuality call_quality() const;
  // The next recorded frame starts the call-quality statistics afresh.
  void reset_call_quality();

  // Read by the shell under its own mutex.
  std::string input_name;
  EngineSettings settings;
  std::shared_ptr<AtomicMetrics> metrics = std::make_shared<AtomicMetrics>();
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<StreamHealth> health = std::make_shared<StreamHealth>();
  std::shared_ptr<voicelock::VoiceLock> voice_lock = voicelock::VoiceLock::create();

 private:
  void stop_driven_client();
  std::shared_ptr<std::atomic<std::uint8_t>> strength_;
  std::shared_ptr<std::atomic<bool>> enabled_;
  std::shared_ptr<SharedConfig> config_ = std::make_shared<SharedConfig>();
  std::shared_ptr<std::atomic<std::int32_t>> agc_gain_memory_ =
      std::make_shared<std::atomic<std::int32_t>>(kNoGainMemory);
  std::shared_ptr<std::atomic<bool>> config_changed_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> rx_config_changed_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> rx_running_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<QualityStats> quality_ = std::make_shared<QualityStats>();
  std::optional<audio_io::Stream> input_stream_;
  std::optional<audio_io::Stream> output_stream_;
  std::shared_ptr<coreaudio::DrivenOutput> driven_output_;  // the output's, when its clock can be driven
  std::optional<DeviceSlipWatch> slip_watch_;
  std::optional<Thread> pipeline_thread_;
  std::optional<Thread> voicelock_thread_;
  std::optional<audio_io::Stream> rx_input_stream_;
  std::optional<audio_io::Stream> rx_output_stream_;
  std::optional<DeviceSlipWatch> rx_slip_watch_;
  std::optional<Thread> rx_thread_;
  std::uint32_t input_rate_ = 0;
  Transport transport_ = Transport::Unknown;
  DenoiserFactories denoisers_;
};

}  // namespace orvena::engine
