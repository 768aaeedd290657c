// The RNNoise denoiser behind the engine's denoiser interface: the fallback
// when DeepFilterNet cannot be set up. It works on the 16-bit sample scale,
// so frames are scaled by 32768 on the way in and back on the way out. It
// cannot limit its own attenuation and delays the signal by 480 samples.
//
//   DenoiserFactories{..., [] { return RnnoiseDenoiser::create(); }};
//   denoiser->process_frame(frame);   // on the pipeline thread
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <span>

#include "engine/denoise/traits.h"
#include "rnnoise/denoise_state.h"

namespace orvena::engine {

class RnnoiseDenoiser final : public DenoiseEngine {
 public:
  // A fresh state over the weights stored in the program.
  static std::unique_ptr<RnnoiseDenoiser> create();

  // Frames of exactly 480 samples are denoised; the engine passes no other
  // length, and any other frame is left as it came in.
  void process_frame(std::span<float> frame) noexcept override;
  // Replaces the state with a fresh one.
  void reset() override;
  std::size_t latency() const noexcept override { return rnnoise::FRAME_SIZE; }
  // RNNoise has no attenuation limit of its own: always false.
  bool set_attenuation_limit(std::optional<float> limit_db) noexcept override;

 private:
  explicit RnnoiseDenoiser(std::unique_ptr<rnnoise::DenoiseState> state);

  std::array<float, rnnoise::FRAME_SIZE> output_{};
  std::unique_ptr<rnnoise::DenoiseState> state_;
};

}  // namespace orvena::engine
