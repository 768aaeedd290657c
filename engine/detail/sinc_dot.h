// The inner loop of the sinc converter: for each output, its input window
// against four neighbouring 128-tap sub-filters, the four results weighted
// by the cubic interpolation weights and summed. A chunk's outputs come in
// order of their sub-filters, so that neighbours in that order share the
// loads of the sub-filters they have in common. A plain reference and wider
// versions picked at set-up from what the processor offers; each output's
// arithmetic is the same whichever neighbours it is grouped with.
//
//   const SincDotBatch dot = best_sinc_dot_batch();              // set-up
//   dot({window, positions, targets, count}, table, out);        // per chunk
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvena::engine::detail {

inline constexpr std::size_t kSincTaps = 128;

// Where an output lies among the input samples: in fixed point with 32
// bits of fraction, from the first sample of `window` on. Its 128 taps are
// the samples from its floor − 63 on; the top 8 bits of its fraction are the
// row of its first sub-filter (the phase − 1/256, see sinc_converter.h) and
// the 24 below them its place x in [0, 1) between the middle two.
inline const float* sinc_taps(const float* window, std::int64_t position) noexcept {
  return window + (position >> 32) - static_cast<std::int64_t>(kSincTaps / 2 - 1);
}
inline std::uint32_t sinc_row(std::int64_t position) noexcept {
  return static_cast<std::uint32_t>(position >> 24) & 0xFFu;
}
inline float sinc_place(std::int64_t position) noexcept { return static_cast<float>(position & 0xFFFFFF) * 0x1p-24f; }

// A chunk's outputs by ascending row; output i is written to out[targets[i]].
struct SincOutputs {
  const float* window;
  const std::int64_t* positions;
  const std::uint32_t* targets;
  std::size_t count;
};

// Cubic Lagrange weights through the phases row … row + 3 (standing for
// −1, 0, 1, 2) at x.
inline void sinc_cubic_weights(float x, float weights[4]) noexcept {
  const float xm1 = x - 1.0f, xm2 = x - 2.0f, xp1 = x + 1.0f;
  constexpr float kSixth = 1.0f / 6.0f;
  weights[0] = -x * xm1 * xm2 * kSixth;
  weights[1] = xp1 * xm1 * xm2 * 0.5f;
  weights[2] = -xp1 * x * xm2 * 0.5f;
  weights[3] = xp1 * x * xm1 * kSixth;
}

// out[targets[i]] = Σ_k w_k · Σ_m taps[m] · table[(row + k) · 128 + m] for
// i < count, with taps, row and w = sinc_cubic_weights(place) from positions[i].
using SincDotBatch = void (*)(const SincOutputs& outputs, const float* table, float* out) noexcept;

void sinc_dot_batch_reference(const SincOutputs& outputs, const float* table, float* out) noexcept;

// The widest version this processor runs (AVX-512, AVX2 with FMA, or the reference).
SincDotBatch best_sinc_dot_batch() noexcept;

// Each version by name, for tests and benchmarks; nullptr when the processor lacks it.
SincDotBatch sinc_dot_batch_avx2() noexcept;
SincDotBatch sinc_dot_batch_avx512() noexcept;

}  // namespace orvena::engine::detail
