// Per-channel signal state of the DeepFilterNet runner: the STFT set-up
// (window, scale, real FFT plans, overlap memories), the ERB band layout and
// the running normalisations of the network features. Everything is allocated
// at construction and by the two init operations; the per-hop operations
// (`analysis_rt`, `synthesis_rt`, `feat_erb`) allocate nothing.
//
//   auto state = DFState::create(48000, 960, 480, 32, 2);
//   state->init_mean_norm_state();
//   state->init_unit_norm_state(96);
//   state->analysis_rt(hop, spectrum);          // 480 samples in, 481 bins out
//   state->feat_erb(spectrum, 0.99f, erb);   // 32 features
//   state->synthesis_rt(spectrum, out);         // 481 bins in, 480 samples out
#pragma once

#include <complex>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "common/error.h"

namespace orvena::deepfilter {

using Complex = std::complex<float>;

// Widths, in FFT bins, of `nb_bands` bands equally spaced on the ERB-rate scale
// from 0 Hz to Nyquist, each at least `min_nb_freqs` wide; they add up to
// fft_size / 2 + 1. Callers pass nb_bands ≥ 1.
std::vector<std::size_t> erb_fb(std::size_t sr, std::size_t fft_size, std::size_t nb_bands,
                                std::size_t min_nb_freqs);

// The largest transform a configuration may ask for: over a second at 48 kHz
// (the stored model uses 960), and small enough that every buffer and the
// band arithmetic stay small.
inline constexpr std::size_t kMaxFftSize = std::size_t{1} << 16;

class DFState {
 public:
  // Refuses hop_size * 2 > fft_size ("assertion failed: hop_size * 2 <= fft_size"),
  // an odd fft_size (the real FFT needs an even length) or one past kMaxFftSize,
  // an sr of 0, and bands that do not cover the fft_size / 2 + 1 bins exactly
  // with at least one bin each (no band, more bands than bins, or bands whose
  // minimum width runs past the last bin).
  static Expected<DFState> create(std::size_t sr, std::size_t fft_size, std::size_t hop_size,
                                  std::size_t nb_bands, std::size_t min_nb_freqs);

  // Running ERB band means start at a ramp from −60 dB down to −90 dB.
  // A ramp needs two points: the runner refuses fewer than two bands or bins.
  void init_mean_norm_state();
  // Running magnitudes of the low bins start at a ramp from 0.001 down to 0.0001.
  void init_unit_norm_state(std::size_t nb_df);

  // One hop of input (hop_size samples) into one spectrum (freq_bins bins):
  // windowed frame of the previous fft_size − hop_size samples and this hop,
  // forward transform, scaled by `window_norm`.
  void analysis_rt(std::span<const float> input, std::span<Complex> spectrum) noexcept;
  // One spectrum into one hop of output: inverse transform, window and
  // overlap-add with the tail kept from the previous hops.
  void synthesis_rt(std::span<const Complex> spectrum, std::span<float> output) noexcept;
  // Band power in dB per ERB band, minus its running mean (updated with
  // `alpha`), divided by 40.
  void feat_erb(std::span<const Complex> spectrum, float alpha, std::span<float> output) noexcept;

  std::size_t sr = 0;
  std::size_t hop_size = 0;
  std::size_t fft_size = 0;
  std::size_t freq_bins = 0;
  std::vector<float> window;
  float window_norm = 0;
  std::vector<std::size_t> erb_widths;
  std::vector<float> analysis_memory;
  std::vector<float> synthesis_memory;
  std::vector<float> mean_norm_state;
  std::vector<float> unit_norm_state;

 private:
  struct FftPlan;
  struct FftPlanDeleter {
    void operator()(FftPlan* plan) const noexcept;
  };
  using FftPlanPtr = std::unique_ptr<FftPlan, FftPlanDeleter>;

  FftPlanPtr forward_fft_;
  FftPlanPtr inverse_fft_;
  std::vector<float> analysis_frame_;   // windowed input of the forward transform
  std::vector<float> synthesis_frame_;  // output of the inverse transform
};

}  // namespace orvena::deepfilter
