// Analysis state of the recurrent denoiser: from the last 1728 input samples
// (16-bit scale) it computes the current window's spectrum, the spectrum one
// pitch period back, the band energies and pitch correlations, and the 42
// network features; after the network has produced band gains, the pitch
// filter mixes the pitch-delayed spectrum back into the current one.
//
//   DenoiseFeatures f;                 // allocates its transform plans
//   ... append 480 samples to f.pitch_buffer ...
//   const bool silent = f.compute_frame_features();
//   if (!silent) { gains = network(f.features); f.pitch_filter(gains); }
//
// Used by one thread at a time; nothing here allocates after construction.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "rnnoise/analysis_constants.h"
#include "rnnoise/pitch.h"
#include "rnnoise/real_fft.h"

namespace orvena::rnnoise {

// Takes the 960 samples that end `delay` samples before the end of the pitch
// buffer, windows them, transforms them (scaled by the window norm) and
// returns their band energies in `energies`.
void transform_input_frame(std::span<const float, kPitchBufferSize> pitch_buffer, std::size_t delay,
                           Spectrum& spectrum, BandValues& energies, RealFft& fft,
                           std::span<float, kWindowSize> scratch) noexcept;

class DenoiseFeatures {
 public:
  DenoiseFeatures();

  // Analyses the pitch buffer as it stands. Returns true for a silent frame
  // (total band energy below 0.04): then all features are 0 and the cepstral
  // memory is left alone, but the pitch state still moves on.
  bool compute_frame_features() noexcept;

  // Mixes the pitch-delayed spectrum into `spectrum` per band, as much as the
  // band's pitch correlation allows at the given gain, then restores each
  // band's energy.
  void pitch_filter(const BandValues& gains) noexcept;

  // The transform plans, shared with the synthesis of the same frame.
  RealFft& fft() { return fft_; }

  std::array<float, kPitchBufferSize> pitch_buffer{};  // newest sample last
  Spectrum spectrum{};                                 // X, current window
  Spectrum pitch_spectrum{};                           // P, one period back
  BandValues band_energy{};                            // Ex
  BandValues pitch_band_energy{};                      // Ep
  BandValues pitch_correlation{};                      // Exp
  std::array<float, kFeatureCount> features{};
  std::array<BandValues, kCepstralMemory> cepstral_memory{};
  std::size_t cepstral_index = 0;  // row to write next
  PitchEstimate last_pitch{};
  std::array<float, 2> highpass_memory{};          // owned by the frame processing
  std::array<float, FRAME_SIZE> synthesis_memory{};  // owned by the frame processing

 private:
  void compute_cepstral_features(const BandValues& log_energy) noexcept;

  RealFft fft_;
  std::array<float, kWindowSize> window_scratch_{};
  PitchScratch pitch_scratch_{};
};

}  // namespace orvena::rnnoise
