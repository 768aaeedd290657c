#include "engine/detail/sinc_dot.h"

#include <immintrin.h>

namespace orvena::engine::detail {

void sinc_dot4_reference(const float* input, const float* filters, float* out) noexcept {
  for (std::size_t k = 0; k < 4; ++k) {
    const float* filter = filters + k * kSincTaps;
    float sum = 0.0f;
    for (std::size_t m = 0; m < kSincTaps; ++m) sum += input[m] * filter[m];
    out[k] = sum;
  }
}

namespace {

// Two accumulators per sub-filter: eight independent chains hide the FMA latency.
__attribute__((target("avx2,fma"))) float sum8(__m256 v) noexcept {
  const __m128 half = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 pairs = _mm_add_ps(half, _mm_movehl_ps(half, half));
  return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_shuffle_ps(pairs, pairs, 1)));
}

__attribute__((target("avx2,fma"))) void dot4_avx2(const float* input, const float* filters, float* out) noexcept {
  __m256 acc[8];
  for (__m256& a : acc) a = _mm256_setzero_ps();
  for (std::size_t m = 0; m < kSincTaps; m += 16) {
    const __m256 x0 = _mm256_loadu_ps(input + m);
    const __m256 x1 = _mm256_loadu_ps(input + m + 8);
    for (std::size_t k = 0; k < 4; ++k) {
      const float* f = filters + k * kSincTaps + m;
      acc[2 * k] = _mm256_fmadd_ps(x0, _mm256_loadu_ps(f), acc[2 * k]);
      acc[2 * k + 1] = _mm256_fmadd_ps(x1, _mm256_loadu_ps(f + 8), acc[2 * k + 1]);
    }
  }
  for (std::size_t k = 0; k < 4; ++k) out[k] = sum8(_mm256_add_ps(acc[2 * k], acc[2 * k + 1]));
}

__attribute__((target("avx512f"))) void dot4_avx512(const float* input, const float* filters, float* out) noexcept {
  __m512 acc[8];
  for (__m512& a : acc) a = _mm512_setzero_ps();
  for (std::size_t m = 0; m < kSincTaps; m += 32) {
    const __m512 x0 = _mm512_loadu_ps(input + m);
    const __m512 x1 = _mm512_loadu_ps(input + m + 16);
    for (std::size_t k = 0; k < 4; ++k) {
      const float* f = filters + k * kSincTaps + m;
      acc[2 * k] = _mm512_fmadd_ps(x0, _mm512_loadu_ps(f), acc[2 * k]);
      acc[2 * k + 1] = _mm512_fmadd_ps(x1, _mm512_loadu_ps(f + 16), acc[2 * k + 1]);
    }
  }
  for (std::size_t k = 0; k < 4; ++k) {
    // Through memory: GCC 12's own reduction helper warns about its internals.
    alignas(64) float lanes[16];
    _mm512_store_ps(lanes, _mm512_add_ps(acc[2 * k], acc[2 * k + 1]));
    float sum = 0.0f;
    for (const float lane : lanes) sum += lane;
    out[k] = sum;
  }
}

}  // namespace

SincDot4 sinc_dot4_avx2() noexcept {
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? &dot4_avx2 : nullptr;
}

SincDot4 sinc_dot4_avx512() noexcept { return __builtin_cpu_supports("avx512f") ? &dot4_avx512 : nullptr; }

SincDot4 best_sinc_dot4() noexcept {
  if (const SincDot4 widest = sinc_dot4_avx512()) return widest;
  if (const SincDot4 wide = sinc_dot4_avx2()) return wide;
  return &sinc_dot4_reference;
}

}  // namespace orvena::engine::detail
