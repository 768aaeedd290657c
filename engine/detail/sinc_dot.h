// The inner loop of the sinc converter: one input window against four
// neighbouring 128-tap sub-filters, the four results weighted by the cubic
// interpolation weights and summed. A plain reference and wider versions
// picked at run time from what the processor offers.
#pragma once

#include <cstddef>

namespace orvena::engine::detail {

inline constexpr std::size_t kSincTaps = 128;

// Σ_k weights[k] · Σ_m input[m] · filters[k · 128 + m], k = 0..3.
using SincDotCubic = float (*)(const float* input, const float* filters, const float* weights) noexcept;

float sinc_dot_cubic_reference(const float* input, const float* filters, const float* weights) noexcept;

// The widest version this processor runs (AVX-512, AVX2 with FMA, or the reference).
SincDotCubic best_sinc_dot_cubic() noexcept;

// Each version by name, for tests and benchmarks; nullptr when the processor lacks it.
SincDotCubic sinc_dot_cubic_avx2() noexcept;
SincDotCubic sinc_dot_cubic_avx512() noexcept;

}  // namespace orvena::engine::detail
