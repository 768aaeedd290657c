#include "rnnoise/denoise_state.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/flush_denormals.h"
#include "embedded/embedded_rnn_weights.h"
#include "rnnoise/bands.h"
#include "rnnoise/rnn_layers.h"

namespace orvena::rnnoise {
namespace {

// Copies `parts` one after the other into `out`; returns the filled prefix.
std::span<const float> concatenate(std::span<float> out, std::initializer_list<std::span<const float>> parts) {
  std::size_t n = 0;
  for (const auto part : parts) {
    std::copy(part.begin(), part.end(), out.begin() + static_cast<std::ptrdiff_t>(n));
    n += part.size();
  }
  return out.first(n);
}

}  // namespace

std::unique_ptr<DenoiseState> DenoiseState::create() {
  auto model = parse_rnn_weights(embedded_rnn_weights());
  if (!model) {
    std::fprintf(stderr, "The stored denoiser weights are invalid: %s\n", model.error().chain().c_str());
    std::abort();
  }
  return from_model_owned(*model);
}

std::unique_ptr<DenoiseState> DenoiseState::from_model_owned(const RnnWeights& model) {
  return std::unique_ptr<DenoiseState>(new DenoiseState(model));
}

DenoiseState::DenoiseState(const RnnWeights& model)
    : model_(model),
      vad_state_(model.vad_gru.n_out, 0.0f),
      noise_state_(model.noise_gru.n_out, 0.0f),
      denoise_state_(model.denoise_gru.n_out, 0.0f) {}

float DenoiseState::process_frame(std::span<float, FRAME_SIZE> out, std::span<const float, FRAME_SIZE> in) noexcept {
  // The recurrent states and the high-pass memories decay into subnormal
  // values in silence.
  FlushDenormals flush;
  push_highpassed(in);
  float speech_probability = 0.0f;
  if (!features_.compute_frame_features()) {
    BandValues gains;
    speech_probability = run_network(gains);
    features_.pitch_filter(gains);
    apply_gains(gains);
  }
  synthesise(out);
  return speech_probability;
}

// A DC-blocking biquad (double zero at DC, poles at radius ~0.998) computed in
// double with f32 memories.
void DenoiseState::push_highpassed(std::span<const float, FRAME_SIZE> in) noexcept {
  auto& buffer = features_.pitch_buffer;
  std::copy(buffer.begin() + FRAME_SIZE, buffer.end(), buffer.begin());
  float* dest = buffer.data() + (kPitchBufferSize - FRAME_SIZE);
  constexpr double kA1 = static_cast<double>(1.99599f);
  constexpr double kA2 = static_cast<double>(0.996f);
  // Locals, so the memories stay in registers rather than being reloaded
  // after every store into the buffer they might alias.
  float m0 = features_.highpass_memory[0];
  float m1 = features_.highpass_memory[1];
  for (std::size_t i = 0; i < FRAME_SIZE; ++i) {
    const double x = in[i];
    const double y = x + static_cast<double>(m0);
    m0 = static_cast<float>(static_cast<double>(m1) + kA1 * y - 2.0 * x);
    m1 = static_cast<float>(x - kA2 * y);
    dest[i] = static_cast<float>(y);
  }
  features_.highpass_memory = {m0, m1};
}

float DenoiseState::run_network(BandValues& gains) noexcept {
  const std::span<const float> features = features_.features;
  std::array<float, kMaxLayerWidth> dense_out;
  const auto dense = std::span(dense_out).first(model_.input_dense.n_out);
  eval_dense_layer(model_.input_dense, dense, features);

  eval_gru_layer(model_.vad_gru, vad_state_, dense);
  float speech_probability = 0.0f;
  eval_dense_layer(model_.vad_output, std::span(&speech_probability, 1), vad_state_);

  std::array<float, kMaxLayerWidth> input;
  eval_gru_layer(model_.noise_gru, noise_state_, concatenate(input, {dense, vad_state_, features}));
  eval_gru_layer(model_.denoise_gru, denoise_state_, concatenate(input, {vad_state_, noise_state_, features}));
  eval_dense_layer(model_.denoise_output, gains, denoise_state_);
  return speech_probability;
}

// Limits how fast a band's gain may fall (to 0.6 of the last frame's), then
// applies the gains to the spectrum; bins above 20 kHz are cleared.
void DenoiseState::apply_gains(BandValues& gains) noexcept {
  for (std::size_t b = 0; b < kBandCount; ++b) {
    const float floor = 0.6f * last_gains_[b];
    if (!std::isnan(floor)) gains[b] = std::max(gains[b], floor);
    last_gains_[b] = gains[b];
  }
  std::array<float, kFreqSize> bin_gain;
  interpolate_band_gains(gains, bin_gain);
  auto& spectrum = features_.spectrum;
  for (std::size_t k = 0; k < kFreqSize; ++k) spectrum[k] *= bin_gain[k];
}

// Inverse transform, synthesis window, overlap-add. The forward transform was
// scaled by 1/480, the inverse sums 960 bins, and the squared windows of two
// overlapping frames add to 1: halving gives unity gain overall.
void DenoiseState::synthesise(std::span<float, FRAME_SIZE> out) noexcept {
  features_.fft().inverse(features_.spectrum, synthesis_scratch_);
  const auto& window = shared_tables().window;
  for (std::size_t n = 0; n < kWindowSize; ++n) synthesis_scratch_[n] = synthesis_scratch_[n] * 0.5f * window[n];
  auto& memory = features_.synthesis_memory;
  for (std::size_t i = 0; i < FRAME_SIZE; ++i) out[i] = synthesis_scratch_[i] + memory[i];
  std::copy(synthesis_scratch_.begin() + FRAME_SIZE, synthesis_scratch_.end(), memory.begin());
}

}  // namespace orvena::rnnoise
