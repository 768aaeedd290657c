// The inner loop of the sinc converter: four dot products of one input
// window with four neighbouring 128-tap sub-filters. A plain reference and
// wider versions picked at run time from what the processor offers.
#pragma once

#include <cstddef>

namespace orvena::engine::detail {

inline constexpr std::size_t kSincTaps = 128;

// out[k] = Σ_m input[m] · filters[k · 128 + m], for k = 0..3.
using SincDot4 = void (*)(const float* input, const float* filters, float* out) noexcept;

void sinc_dot4_reference(const float* input, const float* filters, float* out) noexcept;

// The widest version this processor runs (AVX-512, AVX2 with FMA, or the reference).
SincDot4 best_sinc_dot4() noexcept;

// Each version by name, for tests and benchmarks; nullptr when the processor lacks it.
SincDot4 sinc_dot4_avx2() noexcept;
SincDot4 sinc_dot4_avx512() noexcept;

}  // namespace orvena::engine::detail
