// The inner loop of the sinc converter: for each output, its input window
// against four neighbouring 128-tap sub-filters, the four results weighted
// by the cubic interpolation weights and summed. Outputs come in batches, in
// the order of their sub-filters, so that neighbours in that order share the
// loads of the sub-filters they have in common. A plain reference and wider
// versions picked at set-up from what the processor offers; each output's
// arithmetic is the same whichever neighbour it is paired with.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvena::engine::detail {

inline constexpr std::size_t kSincTaps = 128;

// One output: its 128 input samples, the first of its four sub-filters (row
// of the table) and its place x in [0, 1) between the middle two.
struct SincTap {
  const float* input;
  std::uint32_t row;
  float x;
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

// out[order[i]] = Σ_k w_k · Σ_m input[m] · table[(row + k) · 128 + m] for the
// tap order[i], i < count, with w = sinc_cubic_weights(x). `order` lists the
// taps by ascending row.
using SincDotBatch = void (*)(const SincTap* taps, const std::uint32_t* order, std::size_t count, const float* table,
                              float* out) noexcept;

void sinc_dot_batch_reference(const SincTap* taps, const std::uint32_t* order, std::size_t count, const float* table,
                              float* out) noexcept;

// The widest version this processor runs (AVX-512, AVX2 with FMA, or the reference).
SincDotBatch best_sinc_dot_batch() noexcept;

// Each version by name, for tests and benchmarks; nullptr when the processor lacks it.
SincDotBatch sinc_dot_batch_avx2() noexcept;
SincDotBatch sinc_dot_batch_avx512() noexcept;

}  // namespace orvena::engine::detail
