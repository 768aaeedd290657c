/*
 * Adapts RNNoise to the engine's denoiser interface, scaling each frame to the 16-bit sample range
 * and back around the call.
 */
#include "engine/denoise/rnnoise.h"

#include <utility>

namespace orvena::engine {
namespace {
// RNNoise works on floats in the 16-bit range, so 0.5 goes in as 16384.
constexpr float kSampleScale = 32768.0f;
}

std::unique_ptr<RnnoiseDenoiser> RnnoiseDenoiser::create() {
  return std::unique_ptr<RnnoiseDenoiser>(new RnnoiseDenoiser(rnnoise::DenoiseState::create()));
}

RnnoiseDenoiser::RnnoiseDenoiser(std::unique_ptr<rnnoise::DenoiseState> state) : state_(std::move(state)) {}

void RnnoiseDenoiser::process_frame(std::span<float> frame) noexcept {
  // A frame of another size is left unchanged.
  if (frame.size() != rnnoise::FRAME_SIZE) return;
  const auto samples = frame.first<rnnoise::FRAME_SIZE>();
  // Scales the caller's frame in place; the loop below overwrites every sample.
  for (float& x : samples) x *= kSampleScale;
  // The voice-activity probability is not used by the engine.
  static_cast<void>(state_->process_frame(output_, samples));
  for (std::size_t i = 0; i < rnnoise::FRAME_SIZE; ++i) samples[i] = output_[i] * (1.0f / kSampleScale);
}

// A new state drops all history.
void RnnoiseDenoiser::reset() { state_ = rnnoise::DenoiseState::create(); }

bool RnnoiseDenoiser::set_attenuation_limit(std::optional<float>) noexcept { return false; }

}  // namespace orvena::engine
