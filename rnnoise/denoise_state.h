// One instance of the recurrent fallback denoiser: turns each 480-sample
// frame at 48 kHz (16-bit sample scale, ±32768) into a cleaned frame 480
// samples later and returns the frame's voice-activity probability.
//
//   auto state = DenoiseState::create();
//   const float speech = state->process_frame(out, in);  // pipeline thread only
//
// Everything is allocated by create(); process_frame allocates nothing.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "rnnoise/analysis_constants.h"
#include "rnnoise/denoise_features.h"
#include "rnnoise/rnn_weights.h"

namespace orvena::rnnoise {

class DenoiseState {
 public:
  // A fresh denoiser on the weight table stored in the program. That table is
  // checked by the tests, so failing to parse it is a build defect: this
  // aborts with the parser's message rather than returning an error.
  static std::unique_ptr<DenoiseState> create();
  // A fresh denoiser on an already parsed model (whose bytes must outlive it).
  static std::unique_ptr<DenoiseState> from_model_owned(const RnnWeights& model);

  // Denoises one frame; runs on the real-time thread that owns the state.
  // Returns the voice-activity probability in [0, 1], 0 for a silent frame.
  float process_frame(std::span<float, FRAME_SIZE> out, std::span<const float, FRAME_SIZE> in) noexcept;

  const DenoiseFeatures& features() const { return features_; }
  const BandValues& last_gains() const { return last_gains_; }

 private:
  explicit DenoiseState(const RnnWeights& model);

  void push_highpassed(std::span<const float, FRAME_SIZE> in) noexcept;
  float run_network(BandValues& gains) noexcept;
  void apply_gains(BandValues& gains) noexcept;
  void synthesise(std::span<float, FRAME_SIZE> out) noexcept;

  RnnWeights model_;
  std::vector<float> vad_state_;
  std::vector<float> noise_state_;
  std::vector<float> denoise_state_;
  DenoiseFeatures features_;
  BandValues last_gains_{};
  std::array<float, kWindowSize> synthesis_scratch_{};
};

}  // namespace orvena::rnnoise
