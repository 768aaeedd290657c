// The noise suppressor as the processing chain sees it. Two adapters
// implement it (DeepFilterNet, and RNNoise as the fallback); the chain owns
// one and calls it from the pipeline thread only.
//
//   std::unique_ptr<DenoiseEngine> denoiser = create_denoise_engine();
//   const bool native = denoiser->set_attenuation_limit(12.0f);
//   denoiser->process_frame(frame);   // 480 samples at 48 kHz, in place
//
// When set_attenuation_limit answers false the chain mixes the dry signal,
// delayed by latency() samples, back in itself.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

namespace orvena::engine {

class DenoiseEngine {
 public:
  virtual ~DenoiseEngine() = default;

  // Denoises one frame in place: mono f32 at 48 kHz in the range ±1, 480
  // samples from the engine. Runs on the pipeline thread: allocates nothing
  // on its normal path. A failing frame is left as it came in.
  virtual void process_frame(std::span<float> frame) noexcept = 0;

  // Back to a fresh state. Not real-time: may rebuild the denoiser.
  virtual void reset() = 0;

  // Delay from input to output in 48 kHz samples; constant per adapter.
  virtual std::size_t latency() const noexcept = 0;

  // Suppress by at most `limit_db` (nullopt: no limit). Returns true when the
  // denoiser applies the limit itself, false when it cannot (the request is
  // then ignored and the caller mixes in the dry signal).
  virtual bool set_attenuation_limit(std::optional<float> limit_db) noexcept = 0;
};

}  // namespace orvena::engine
