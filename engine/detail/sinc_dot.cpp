#include "engine/detail/sinc_dot.h"

#include <immintrin.h>

namespace orvena::engine::detail {

void sinc_dot_batch_reference(const SincTap* taps, const std::uint32_t* order, std::size_t count, const float* table,
                              float* out) noexcept {
  for (std::size_t i = 0; i < count; ++i) {
    const SincTap& tap = taps[order[i]];
    float weights[4];
    sinc_cubic_weights(tap.x, weights);
    float result = 0.0f;
    for (std::size_t k = 0; k < 4; ++k) {
      const float* filter = table + (tap.row + k) * kSincTaps;
      float sum = 0.0f;
      for (std::size_t m = 0; m < kSincTaps; ++m) sum += tap.input[m] * filter[m];
      result += weights[k] * sum;
    }
    out[order[i]] = result;
  }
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

__attribute__((target("avx2,fma"))) float dot_cubic_avx2(const SincTap& tap, const float* table) noexcept {
  const float* f0 = table + tap.row * kSincTaps;
  const float* f1 = f0 + kSincTaps;
  const float* f2 = f1 + kSincTaps;
  const float* f3 = f2 + kSincTaps;
  const float* input = tap.input;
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
  float weights[4];
  sinc_cubic_weights(tap.x, weights);
  __m256 sum = _mm256_mul_ps(_mm256_set1_ps(weights[0]), _mm256_add_ps(a0, b0));
  sum = _mm256_fmadd_ps(_mm256_set1_ps(weights[1]), _mm256_add_ps(a1, b1), sum);
  sum = _mm256_fmadd_ps(_mm256_set1_ps(weights[2]), _mm256_add_ps(a2, b2), sum);
  sum = _mm256_fmadd_ps(_mm256_set1_ps(weights[3]), _mm256_add_ps(a3, b3), sum);
  return sum8(sum);
}

__attribute__((target("avx2,fma"))) void dot_batch_avx2(const SincTap* taps, const std::uint32_t* order,
                                                        std::size_t count, const float* table, float* out) noexcept {
  for (std::size_t i = 0; i < count; ++i) out[order[i]] = dot_cubic_avx2(taps[order[i]], table);
}

// AVX-512: one accumulator per sub-filter and output (each a chain of eight
// FMAs), two outputs at a time. The second output's first sub-filter lies
// kShift rows after the first's, so the two read 4 + kShift sub-filters,
// not 8: one load of each feeds both. An output's arithmetic is the same
// with any kShift and alone.
// One 16-tap slice of both outputs into accumulators (a0 … a3, b0 … b3).
template <int kShift>
__attribute__((target("avx512f,avx512dq,avx2,fma"))) inline void pair_slice(const float* ia, const float* ib,
                                                                           const float* f, __m512& a0, __m512& a1,
                                                                           __m512& a2, __m512& a3, __m512& b0,
                                                                           __m512& b1, __m512& b2,
                                                                           __m512& b3) noexcept {
  const __m512 xa = _mm512_loadu_ps(ia);
  const __m512 xb = _mm512_loadu_ps(ib);
  const __m512 r0 = _mm512_load_ps(f);
  const __m512 r1 = _mm512_load_ps(f + kSincTaps);
  const __m512 r2 = _mm512_load_ps(f + 2 * kSincTaps);
  const __m512 r3 = _mm512_load_ps(f + 3 * kSincTaps);
  a0 = _mm512_fmadd_ps(xa, r0, a0);
  a1 = _mm512_fmadd_ps(xa, r1, a1);
  a2 = _mm512_fmadd_ps(xa, r2, a2);
  a3 = _mm512_fmadd_ps(xa, r3, a3);
  if constexpr (kShift == 0) {
    b0 = _mm512_fmadd_ps(xb, r0, b0);
    b1 = _mm512_fmadd_ps(xb, r1, b1);
    b2 = _mm512_fmadd_ps(xb, r2, b2);
    b3 = _mm512_fmadd_ps(xb, r3, b3);
  } else if constexpr (kShift == 1) {
    b0 = _mm512_fmadd_ps(xb, r1, b0);
    b1 = _mm512_fmadd_ps(xb, r2, b1);
    b2 = _mm512_fmadd_ps(xb, r3, b2);
    b3 = _mm512_fmadd_ps(xb, _mm512_load_ps(f + 4 * kSincTaps), b3);
  } else if constexpr (kShift == 2) {
    b0 = _mm512_fmadd_ps(xb, r2, b0);
    b1 = _mm512_fmadd_ps(xb, r3, b1);
    b2 = _mm512_fmadd_ps(xb, _mm512_load_ps(f + 4 * kSincTaps), b2);
    b3 = _mm512_fmadd_ps(xb, _mm512_load_ps(f + 5 * kSincTaps), b3);
  } else {
    static_assert(kShift == 3);
    b0 = _mm512_fmadd_ps(xb, r3, b0);
    b1 = _mm512_fmadd_ps(xb, _mm512_load_ps(f + 4 * kSincTaps), b1);
    b2 = _mm512_fmadd_ps(xb, _mm512_load_ps(f + 5 * kSincTaps), b2);
    b3 = _mm512_fmadd_ps(xb, _mm512_load_ps(f + 6 * kSincTaps), b3);
  }
}

// Named registers (in an array GCC keeps them in memory): two sets of
// accumulators, for the even and the odd slices, so that no chain is longer
// than four FMAs.
template <int kShift>
__attribute__((target("avx512f,avx512dq,avx2,fma"))) inline void dot_pair_avx512(const SincTap& a, const SincTap& b,
                                                                                const float* table, float& out_a,
                                                                                float& out_b) noexcept {
  float wa[4], wb[4];
  sinc_cubic_weights(a.x, wa);
  sinc_cubic_weights(b.x, wb);
  const float* f = table + a.row * kSincTaps;
  const __m512 z = _mm512_setzero_ps();
  __m512 a0 = z, a1 = z, a2 = z, a3 = z, b0 = z, b1 = z, b2 = z, b3 = z;
  __m512 c0 = z, c1 = z, c2 = z, c3 = z, d0 = z, d1 = z, d2 = z, d3 = z;
  for (std::size_t m = 0; m < kSincTaps; m += 32) {
    pair_slice<kShift>(a.input + m, b.input + m, f + m, a0, a1, a2, a3, b0, b1, b2, b3);
    pair_slice<kShift>(a.input + m + 16, b.input + m + 16, f + m + 16, c0, c1, c2, c3, d0, d1, d2, d3);
  }
  __m512 ta = _mm512_mul_ps(_mm512_set1_ps(wa[0]), _mm512_add_ps(a0, c0));
  ta = _mm512_fmadd_ps(_mm512_set1_ps(wa[1]), _mm512_add_ps(a1, c1), ta);
  ta = _mm512_fmadd_ps(_mm512_set1_ps(wa[2]), _mm512_add_ps(a2, c2), ta);
  ta = _mm512_fmadd_ps(_mm512_set1_ps(wa[3]), _mm512_add_ps(a3, c3), ta);
  __m512 tb = _mm512_mul_ps(_mm512_set1_ps(wb[0]), _mm512_add_ps(b0, d0));
  tb = _mm512_fmadd_ps(_mm512_set1_ps(wb[1]), _mm512_add_ps(b1, d1), tb);
  tb = _mm512_fmadd_ps(_mm512_set1_ps(wb[2]), _mm512_add_ps(b2, d2), tb);
  tb = _mm512_fmadd_ps(_mm512_set1_ps(wb[3]), _mm512_add_ps(b3, d3), tb);
  // Both horizontal sums at once: halves of a beside halves of b, and so on.
  const __m512 h = _mm512_add_ps(_mm512_shuffle_f32x4(ta, tb, 0x44), _mm512_shuffle_f32x4(ta, tb, 0xEE));
  const __m512 q = _mm512_add_ps(h, _mm512_permute_ps(h, 0x4E));
  const __m512 e = _mm512_add_ps(q, _mm512_permute_ps(q, 0xB1));
  // Lanes 0 and 4 hold a's two quarter sums, 8 and 12 b's.
  alignas(64) float lanes[16];
  _mm512_store_ps(lanes, e);
  out_a = lanes[0] + lanes[4];
  out_b = lanes[8] + lanes[12];
}

__attribute__((target("avx512f,avx512dq,avx2,fma"))) void dot_batch_avx512(const SincTap* taps,
                                                                         const std::uint32_t* order,
                                                                         std::size_t count, const float* table,
                                                                         float* out) noexcept {
  std::size_t i = 0;
  for (; i + 2 <= count; i += 2) {
    const std::uint32_t ka = order[i], kb = order[i + 1];
    const SincTap& a = taps[ka];
    const SincTap& b = taps[kb];
    switch (b.row - a.row) {
      case 0:
        dot_pair_avx512<0>(a, b, table, out[ka], out[kb]);
        break;
      case 1: dot_pair_avx512<1>(a, b, table, out[ka], out[kb]); break;
      case 2: dot_pair_avx512<2>(a, b, table, out[ka], out[kb]); break;
      case 3: dot_pair_avx512<3>(a, b, table, out[ka], out[kb]); break;
      default: {
        // Too far apart to share: each with itself as the other half.
        float unused;
        dot_pair_avx512<0>(a, a, table, out[ka], unused);
        dot_pair_avx512<0>(b, b, table, out[kb], unused);
      }
    }
  }
  if (i < count) {
    float unused;
    dot_pair_avx512<0>(taps[order[i]], taps[order[i]], table, out[order[i]], unused);
  }
}

}  // namespace

SincDotBatch sinc_dot_batch_avx2() noexcept {
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? &dot_batch_avx2 : nullptr;
}

SincDotBatch sinc_dot_batch_avx512() noexcept {
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") && sinc_dot_batch_avx2() != nullptr
             ? &dot_batch_avx512
             : nullptr;
}

SincDotBatch best_sinc_dot_batch() noexcept {
  if (const SincDotBatch widest = sinc_dot_batch_avx512()) return widest;
  if (const SincDotBatch wide = sinc_dot_batch_avx2()) return wide;
  return &sinc_dot_batch_reference;
}

}  // namespace orvena::engine::detail
