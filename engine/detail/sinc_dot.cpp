#include "engine/detail/sinc_dot.h"

#include <immintrin.h>

namespace orvena::engine::detail {

float sinc_dot_cubic_reference(const float* input, const float* filters, const float* weights) noexcept {
  float result = 0.0f;
  for (std::size_t k = 0; k < 4; ++k) {
    const float* filter = filters + k * kSincTaps;
    float sum = 0.0f;
    for (std::size_t m = 0; m < kSincTaps; ++m) sum += input[m] * filter[m];
    result += weights[k] * sum;
  }
  return result;
}

namespace {

// The accumulators are named, not an array: held in an array, GCC keeps them
// in memory. Two per sub-filter make eight independent chains, enough to
// hide the FMA latency. The weights are applied to the lanes before the one
// horizontal sum, since a weighted sum of sums is the sum of weighted lanes.

__attribute__((target("avx2,fma"))) float sum8(__m256 v) noexcept {
  const __m128 half = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 pairs = _mm_add_ps(half, _mm_movehl_ps(half, half));
  return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_shuffle_ps(pairs, pairs, 1)));
}

__attribute__((target("avx2,fma"))) float dot_cubic_avx2(const float* input, const float* filters,
                                                         const float* weights) noexcept {
  const float* f0 = filters;
  const float* f1 = filters + kSincTaps;
  const float* f2 = filters + 2 * kSincTaps;
  const float* f3 = filters + 3 * kSincTaps;
  __m256 a0 = _mm256_setzero_ps(), b0 = a0, a1 = a0, b1 = a0, a2 = a0, b2 = a0, a3 = a0, b3 = a0;
  for (std::size_t m = 0; m < kSincTaps; m += 16) {
    const __m256 x = _mm256_loadu_ps(input + m);
    const __m256 y = _mm256_loadu_ps(input + m + 8);
    a0 = _mm256_fmadd_ps(x, _mm256_loadu_ps(f0 + m), a0);
    b0 = _mm256_fmadd_ps(y, _mm256_loadu_ps(f0 + m + 8), b0);
    a1 = _mm256_fmadd_ps(x, _mm256_loadu_ps(f1 + m), a1);
    b1 = _mm256_fmadd_ps(y, _mm256_loadu_ps(f1 + m + 8), b1);
    a2 = _mm256_fmadd_ps(x, _mm256_loadu_ps(f2 + m), a2);
    b2 = _mm256_fmadd_ps(y, _mm256_loadu_ps(f2 + m + 8), b2);
    a3 = _mm256_fmadd_ps(x, _mm256_loadu_ps(f3 + m), a3);
    b3 = _mm256_fmadd_ps(y, _mm256_loadu_ps(f3 + m + 8), b3);
  }
  __m256 sum = _mm256_mul_ps(_mm256_set1_ps(weights[0]), _mm256_add_ps(a0, b0));
  sum = _mm256_fmadd_ps(_mm256_set1_ps(weights[1]), _mm256_add_ps(a1, b1), sum);
  sum = _mm256_fmadd_ps(_mm256_set1_ps(weights[2]), _mm256_add_ps(a2, b2), sum);
  sum = _mm256_fmadd_ps(_mm256_set1_ps(weights[3]), _mm256_add_ps(a3, b3), sum);
  return sum8(sum);
}

__attribute__((target("avx512f,avx2,fma"))) float dot_cubic_avx512(const float* input, const float* filters,
                                                                   const float* weights) noexcept {
  const float* f0 = filters;
  const float* f1 = filters + kSincTaps;
  const float* f2 = filters + 2 * kSincTaps;
  const float* f3 = filters + 3 * kSincTaps;
  __m512 a0 = _mm512_setzero_ps(), b0 = a0, a1 = a0, b1 = a0, a2 = a0, b2 = a0, a3 = a0, b3 = a0;
  for (std::size_t m = 0; m < kSincTaps; m += 32) {
    const __m512 x = _mm512_loadu_ps(input + m);
    const __m512 y = _mm512_loadu_ps(input + m + 16);
    a0 = _mm512_fmadd_ps(x, _mm512_loadu_ps(f0 + m), a0);
    b0 = _mm512_fmadd_ps(y, _mm512_loadu_ps(f0 + m + 16), b0);
    a1 = _mm512_fmadd_ps(x, _mm512_loadu_ps(f1 + m), a1);
    b1 = _mm512_fmadd_ps(y, _mm512_loadu_ps(f1 + m + 16), b1);
    a2 = _mm512_fmadd_ps(x, _mm512_loadu_ps(f2 + m), a2);
    b2 = _mm512_fmadd_ps(y, _mm512_loadu_ps(f2 + m + 16), b2);
    a3 = _mm512_fmadd_ps(x, _mm512_loadu_ps(f3 + m), a3);
    b3 = _mm512_fmadd_ps(y, _mm512_loadu_ps(f3 + m + 16), b3);
  }
  __m512 sum = _mm512_mul_ps(_mm512_set1_ps(weights[0]), _mm512_add_ps(a0, b0));
  sum = _mm512_fmadd_ps(_mm512_set1_ps(weights[1]), _mm512_add_ps(a1, b1), sum);
  sum = _mm512_fmadd_ps(_mm512_set1_ps(weights[2]), _mm512_add_ps(a2, b2), sum);
  sum = _mm512_fmadd_ps(_mm512_set1_ps(weights[3]), _mm512_add_ps(a3, b3), sum);
  // Through memory: GCC 12's 512-bit extract and reduce helpers warn about
  // their own internals.
  alignas(64) float lanes[16];
  _mm512_store_ps(lanes, sum);
  return sum8(_mm256_add_ps(_mm256_load_ps(lanes), _mm256_load_ps(lanes + 8)));
}

}  // namespace

SincDotCubic sinc_dot_cubic_avx2() noexcept {
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? &dot_cubic_avx2 : nullptr;
}

SincDotCubic sinc_dot_cubic_avx512() noexcept {
  return __builtin_cpu_supports("avx512f") && sinc_dot_cubic_avx2() != nullptr ? &dot_cubic_avx512 : nullptr;
}

SincDotCubic best_sinc_dot_cubic() noexcept {
  if (const SincDotCubic widest = sinc_dot_cubic_avx512()) return widest;
  if (const SincDotCubic wide = sinc_dot_cubic_avx2()) return wide;
  return &sinc_dot_cubic_reference;
}

}  // namespace orvena::engine::detail
