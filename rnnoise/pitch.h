// Pitch estimation of the frame analysis: the last 1728 input samples are
// decimated by two and whitened, searched coarsely at 4x and finely at 2x
// decimation, and the candidate period is checked for period doubling
// against its sub-multiples, with a bias towards the previous frame's pitch.
//
//   PitchEstimate pitch = search_pitch(pitch_buffer, last_pitch, scratch);
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "rnnoise/analysis_constants.h"

namespace orvena::rnnoise {

struct PitchEstimate {
  std::size_t period = 0;  // in samples at 48 kHz, at least kPitchMinPeriod
  float gain = 0.0f;       // normalised correlation at that period
};

// Working buffers of one search; nothing in them carries over between frames.
struct PitchScratch {
  static constexpr std::size_t kDecimatedSize = kPitchBufferSize / 2;  // 864
  static constexpr std::size_t kCoarseFrame = kPitchFrameSize / 4;     // 240
  static constexpr std::size_t kCoarseLags = 147;
  static constexpr std::size_t kFineLags = 294;
  static constexpr std::size_t kMaxHalfPeriod = kPitchMaxPeriod / 2;   // 384
  std::array<float, kDecimatedSize> decimated;
  std::array<float, kCoarseFrame> frame4;
  std::array<float, kCoarseFrame + kCoarseLags> past4;
  std::array<float, kFineLags> correlation;
  std::array<float, kMaxHalfPeriod + 1> lagged_energy;  // energy of the window one period back
};

// out[t] = sum_{j < x.size()} x[j] y[t + j] for t < out.size();
// y holds x.size() + out.size() - 1 values.
void pitch_cross_correlation(std::span<const float> x, std::span<const float> y, std::span<float> out) noexcept;

PitchEstimate search_pitch(std::span<const float, kPitchBufferSize> pitch_buffer, PitchEstimate last,
                           PitchScratch& scratch) noexcept;

}  // namespace orvena::rnnoise
