// The body of the threads "orvena-pipeline" and "orvena-rx-pipeline": drains
// the capture ring, converts to 48 kHz, cuts 10 ms frames, runs the chain
// (and the Voice Lock gate on the microphone path), converts to the output
// rate under latency and drift control and fills the playback ring, keeping
// metrics, the input heartbeat, call quality and the gain memory current.
//
//   auto thread = Thread::spawn("orvena-pipeline", [=, ...]() mutable {
//     run_pipeline(std::move(capture), std::move(playback), std::move(denoiser), std::move(shared));
//   });
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

#include "common/spsc_ring.h"
#include "engine/denoise/traits.h"
#include "engine/health.h"
#include "engine/metrics.h"
#include "engine/pipeline_config.h"
#include "engine/quality.h"
#include "engine/voicelock/gate.h"
#include "platform/coreaudio/driven_output.h"

namespace orvena::engine {

// The configuration both pipelines share. The shell side locks it; the
// pipelines only try-lock it, once per raised change flag.
struct SharedConfig {
  std::mutex mutex;
  PipelineConfig value;
};

inline constexpr std::int32_t kNoGainMemory = std::numeric_limits<std::int32_t>::min();

// What a pipeline thread shares with the engine and the shell.
struct PipelineShared {
  std::shared_ptr<QualityStats> quality;  // microphone pipeline only
  std::shared_ptr<AtomicMetrics> metrics;
  std::shared_ptr<std::atomic<std::uint8_t>> strength;
  std::shared_ptr<std::atomic<bool>> enabled;
  std::shared_ptr<std::atomic<bool>> running;
  std::shared_ptr<SharedConfig> config;
  std::shared_ptr<std::atomic<bool>> config_changed;
  // Gain-control gain in thousandths of a dB; kNoGainMemory: none.
  std::shared_ptr<std::atomic<std::int32_t>> gain_memory;
  std::shared_ptr<StreamHealth> health;
  std::optional<voicelock::RtGate> gate;  // microphone pipeline only
  std::uint32_t input_rate = 0;
  std::uint32_t output_rate = 0;
  // The output device's, when its clock can be driven (see output.h).
  std::shared_ptr<coreaudio::DrivenOutput> driven_output;
};

// Runs until `shared.running` reads false. Never fails: a refused real-time
// priority is logged and the thread goes on at normal priority.
void run_pipeline(SpscConsumer<float> capture, SpscProducer<float> playback, std::unique_ptr<DenoiseEngine> denoiser,
                  PipelineShared shared);

// First-in-first-out scheduling at priority 75 for the calling thread; a
// refusal is logged as a warning.
void set_realtime_priority();

}  // namespace orvena::engine
