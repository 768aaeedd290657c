#include "engine/detail/sinc_dot.h"

#include <immintrin.h>

#include <algorithm>
#include <array>

namespace orvena::engine::detail {

void sinc_dot_batch_reference(const SincOutputs& outputs, const float* table, float* out) noexcept {
  for (std::size_t i = 0; i < outputs.count; ++i) {
    const std::int64_t position = outputs.positions[i];
    const float* taps = sinc_taps(outputs.window, position);
    float weights[4];
    sinc_cubic_weights(sinc_place(position), weights);
    float result = 0.0f;
    for (std::size_t k = 0; k < 4; ++k) {
      const float* filter = table + (sinc_row(position) + k) * kSincTaps;
      float sum = 0.0f;
      for (std::size_t m = 0; m < kSincTaps; ++m) sum += taps[m] * filter[m];
      result += weights[k] * sum;
    }
    out[outputs.targets[i]] = result;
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

__attribute__((target("avx2,fma"))) float dot_cubic_avx2(const float* input, std::uint32_t row, float x,
                                                         const float* table) noexcept {
  const float* f0 = table + row * kSincTaps;
  const float* f1 = f0 + kSincTaps;
  const float* f2 = f1 + kSincTaps;
  const float* f3 = f2 + kSincTaps;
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
  sinc_cubic_weights(x, weights);
  __m256 sum = _mm256_mul_ps(_mm256_set1_ps(weights[0]), _mm256_add_ps(a0, b0));
  sum = _mm256_fmadd_ps(_mm256_set1_ps(weights[1]), _mm256_add_ps(a1, b1), sum);
  sum = _mm256_fmadd_ps(_mm256_set1_ps(weights[2]), _mm256_add_ps(a2, b2), sum);
  sum = _mm256_fmadd_ps(_mm256_set1_ps(weights[3]), _mm256_add_ps(a3, b3), sum);
  return sum8(sum);
}

__attribute__((target("avx2,fma"))) void dot_batch_avx2(const SincOutputs& outputs, const float* table,
                                                        float* out) noexcept {
  for (std::size_t i = 0; i < outputs.count; ++i) {
    const std::int64_t p = outputs.positions[i];
    out[outputs.targets[i]] = dot_cubic_avx2(sinc_taps(outputs.window, p), sinc_row(p), sinc_place(p), table);
  }
}

// AVX-512: up to four outputs at a time, neighbours in phase order. Each
// output keeps one accumulator per sub-filter (a chain of eight products,
// one per 16-tap slice), and the outputs of a group read the sub-filters they
// have in common once: four outputs whose first sub-filters lie within three
// rows of each other read at most seven rows, so a slice takes 4 input and at
// most 7 table loads for 16 FMAs. The cubic weights are computed sixteen
// outputs at a time ahead of the products. An output's arithmetic is the
// same in a group of four, two or alone: the same chains, the same weights
// and the same pairing of lanes in the horizontal sum.
#define ORVENA_AVX512 __attribute__((target("avx512f,avx512dq,avx2,fma")))

constexpr std::size_t kBlock = 64;  // outputs whose weights are computed together

// The 24 bits of place of positions[i … i + 8) as floats (0 past count).
ORVENA_AVX512 inline __m256 fractions8(const std::int64_t* positions, std::size_t count, std::size_t i) noexcept {
  const std::size_t valid = count > i ? std::min<std::size_t>(count - i, 8) : 0;
  const auto lanes = static_cast<__mmask8>((1u << valid) - 1u);
  const __m512i fixed = _mm512_maskz_loadu_epi64(lanes, positions + i);
  return _mm512_cvtepi64_ps(_mm512_and_si512(fixed, _mm512_set1_epi64(0xFFFFFF)));
}

// sinc_cubic_weights of the places of positions[0 … kBlock) side by side:
// w[k · kBlock + i], with the same operations in the same order (products
// only: nothing to contract into an FMA). Positions past `count` give unused
// weights.
ORVENA_AVX512 void cubic_weights_block(const std::int64_t* positions, std::size_t count, float* w) noexcept {
  const __m512 one = _mm512_set1_ps(1.0f), two = _mm512_set1_ps(2.0f), half = _mm512_set1_ps(0.5f);
  const __m512 sixth = _mm512_set1_ps(1.0f / 6.0f), sign = _mm512_set1_ps(-0.0f), unit = _mm512_set1_ps(0x1p-24f);
  for (std::size_t i = 0; i < kBlock; i += 16) {
    const __m512 low = _mm512_castps256_ps512(fractions8(positions, count, i));
    const __m512 x = _mm512_mul_ps(_mm512_insertf32x8(low, fractions8(positions, count, i + 8), 1), unit);
    const __m512 xm1 = _mm512_sub_ps(x, one), xm2 = _mm512_sub_ps(x, two), xp1 = _mm512_add_ps(x, one);
    const __m512 nx = _mm512_xor_ps(x, sign), nxp1 = _mm512_xor_ps(xp1, sign);
    _mm512_store_ps(w + i, _mm512_mul_ps(_mm512_mul_ps(_mm512_mul_ps(nx, xm1), xm2), sixth));
    _mm512_store_ps(w + kBlock + i, _mm512_mul_ps(_mm512_mul_ps(_mm512_mul_ps(xp1, xm1), xm2), half));
    _mm512_store_ps(w + 2 * kBlock + i, _mm512_mul_ps(_mm512_mul_ps(_mm512_mul_ps(nxp1, x), xm2), half));
    _mm512_store_ps(w + 3 * kBlock + i, _mm512_mul_ps(_mm512_mul_ps(_mm512_mul_ps(xp1, x), xm1), sixth));
  }
}

struct Accumulators {
  __m512 s0, s1, s2, s3;
};

// acc_k = x · r_k (the first slice) or acc_k += x · r_k.
template <bool kFirst>
ORVENA_AVX512 inline void slice(__m512 x, __m512 r0, __m512 r1, __m512 r2, __m512 r3, Accumulators& acc) noexcept {
  if constexpr (kFirst) {
    acc = {_mm512_mul_ps(x, r0), _mm512_mul_ps(x, r1), _mm512_mul_ps(x, r2), _mm512_mul_ps(x, r3)};
  } else {
    acc.s0 = _mm512_fmadd_ps(x, r0, acc.s0);
    acc.s1 = _mm512_fmadd_ps(x, r1, acc.s1);
    acc.s2 = _mm512_fmadd_ps(x, r2, acc.s2);
    acc.s3 = _mm512_fmadd_ps(x, r3, acc.s3);
  }
}

// The rows of one slice of a group, each loaded into a register once (GCC
// would otherwise fold the load into every FMA that uses it). Named, not an
// array: GCC keeps arrays of vectors in memory.
struct Rows {
  __m512 r0, r1, r2, r3, r4, r5, r6;
  template <int K>
  ORVENA_AVX512 __m512 at() const noexcept {
    static_assert(K >= 0 && K < 7);
    if constexpr (K == 0) return r0;
    if constexpr (K == 1) return r1;
    if constexpr (K == 2) return r2;
    if constexpr (K == 3) return r3;
    if constexpr (K == 4) return r4;
    if constexpr (K == 5) return r5;
    if constexpr (K == 6) return r6;
  }
};

template <int K>
ORVENA_AVX512 inline void load_row(const float* f, __m512& r) noexcept {
  r = _mm512_load_ps(f + K * kSincTaps);
  __asm__("" : "+v"(r));
}

template <bool kFirst, int D>
ORVENA_AVX512 inline void slice_at(const float* input, const Rows& r, Accumulators& acc) noexcept {
  slice<kFirst>(_mm512_loadu_ps(input), r.at<D>(), r.at<D + 1>(), r.at<D + 2>(), r.at<D + 3>(), acc);
}

// One 16-tap slice at m of a group (see dot_group).
template <bool kFirst, int kOutputs, int D1, int D2, int D3>
ORVENA_AVX512 __attribute__((always_inline)) inline void group_slice(const float* const* inputs, const float* f,
                                                                     std::size_t m, Accumulators& sa, Accumulators& sb,
                                                                     Accumulators& sc, Accumulators& sd) noexcept {
  constexpr int kRows = 4 + (kOutputs == 4 ? D3 : kOutputs == 2 ? D1 : 0);
  Rows r{};
  load_row<0>(f + m, r.r0);
  load_row<1>(f + m, r.r1);
  load_row<2>(f + m, r.r2);
  load_row<3>(f + m, r.r3);
  if constexpr (kRows > 4) load_row<4>(f + m, r.r4);
  if constexpr (kRows > 5) load_row<5>(f + m, r.r5);
  if constexpr (kRows > 6) load_row<6>(f + m, r.r6);
  slice_at<kFirst, 0>(inputs[0] + m, r, sa);
  if constexpr (kOutputs > 1) slice_at<kFirst, D1>(inputs[1] + m, r, sb);
  if constexpr (kOutputs > 2) {
    slice_at<kFirst, D2>(inputs[2] + m, r, sc);
    slice_at<kFirst, D3>(inputs[3] + m, r, sd);
  }
}

// The cubic combination of an output's four sub-filter sums, still in lanes;
// w points at its first weight (the others kBlock floats apart).
ORVENA_AVX512 inline __m512 weighted(const float* w, const Accumulators& acc) noexcept {
  const __m512 t01 = _mm512_fmadd_ps(_mm512_set1_ps(w[kBlock]), acc.s1, _mm512_mul_ps(_mm512_set1_ps(w[0]), acc.s0));
  const __m512 t23 =
      _mm512_fmadd_ps(_mm512_set1_ps(w[3 * kBlock]), acc.s3, _mm512_mul_ps(_mm512_set1_ps(w[2 * kBlock]), acc.s2));
  return _mm512_add_ps(t01, t23);
}

// The horizontal sums of four vectors at once, lane i of each paired as
// ((i + i⁺⁸) + (i⁺⁴ + i⁺¹²)), then with i⁺², then with i⁺¹.
ORVENA_AVX512 inline __m128 sum4(__m512 a, __m512 b, __m512 c, __m512 d) noexcept {
  const __m512 ab = _mm512_add_ps(_mm512_shuffle_f32x4(a, b, 0x44), _mm512_shuffle_f32x4(a, b, 0xEE));
  const __m512 cd = _mm512_add_ps(_mm512_shuffle_f32x4(c, d, 0x44), _mm512_shuffle_f32x4(c, d, 0xEE));
  // One output per 128-bit lane: a, b, c, d.
  const __m512 q = _mm512_add_ps(_mm512_shuffle_f32x4(ab, cd, 0x88), _mm512_shuffle_f32x4(ab, cd, 0xDD));
  const __m512 p = _mm512_add_ps(q, _mm512_permute_ps(q, 0x4E));
  const __m512 e = _mm512_add_ps(p, _mm512_permute_ps(p, 0xB1));
  return _mm512_castps512_ps128(
      _mm512_permutexvar_ps(_mm512_setr_epi32(0, 4, 8, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), e));
}

// kOutputs (1, 2 or 4) neighbouring outputs from i on, whose first
// sub-filters lie D1, D2 and D3 rows after the first's; w holds the weights
// of output i.
template <int kOutputs, int D1, int D2, int D3>
ORVENA_AVX512 void dot_group(const SincOutputs& outputs, std::size_t i, const float* w, const float* table,
                             float* out) noexcept {
  const std::int64_t* p = outputs.positions + i;
  const float* inputs[4] = {sinc_taps(outputs.window, p[0]), nullptr, nullptr, nullptr};
  if constexpr (kOutputs > 1) inputs[1] = sinc_taps(outputs.window, p[1]);
  if constexpr (kOutputs > 2) {
    inputs[2] = sinc_taps(outputs.window, p[2]);
    inputs[3] = sinc_taps(outputs.window, p[3]);
  }
  const float* f = table + sinc_row(p[0]) * kSincTaps;
  Accumulators sa, sb, sc, sd;
  group_slice<true, kOutputs, D1, D2, D3>(inputs, f, 0, sa, sb, sc, sd);
  // A loop, not unrolled: the kernels' code then fits the decoded-µop cache,
  // which the unrolled groups overflow (the front end then paces the FMAs).
#pragma GCC unroll 1
  for (std::size_t m = 16; m < kSincTaps; m += 16) {
    group_slice<false, kOutputs, D1, D2, D3>(inputs, f, m, sa, sb, sc, sd);
  }
  const __m512 ta = weighted(w, sa);
  const __m512 tb = kOutputs > 1 ? weighted(w + 1, sb) : ta;
  const __m512 tc = kOutputs > 2 ? weighted(w + 2, sc) : ta;
  const __m512 td = kOutputs > 2 ? weighted(w + 3, sd) : tb;
  alignas(16) float sums[4];
  _mm_store_ps(sums, sum4(ta, tb, tc, td));
  const std::uint32_t* targets = outputs.targets + i;
  out[targets[0]] = sums[0];
  if constexpr (kOutputs > 1) out[targets[1]] = sums[1];
  if constexpr (kOutputs > 2) {
    out[targets[2]] = sums[2];
    out[targets[3]] = sums[3];
  }
}

using GroupKernel = void (*)(const SincOutputs&, std::size_t, const float*, const float*, float*) noexcept;

// The groups of four by (D1, D2, D3), 0 ≤ D1 ≤ D2 ≤ D3 ≤ 3, at D1·16 + D2·4 + D3.
template <int D1, int D2, int D3>
constexpr void add_quad(std::array<GroupKernel, 64>& kernels) {
  kernels[D1 * 16 + D2 * 4 + D3] = &dot_group<4, D1, D2, D3>;
  if constexpr (D3 < 3) add_quad<D1, D2, D3 + 1>(kernels);
}
template <int D1, int D2>
constexpr void add_quads(std::array<GroupKernel, 64>& kernels) {
  add_quad<D1, D2, D2>(kernels);
  if constexpr (D2 < 3) add_quads<D1, D2 + 1>(kernels);
}
constexpr std::array<GroupKernel, 64> quad_kernels() {
  std::array<GroupKernel, 64> kernels{};
  add_quads<0, 0>(kernels);
  add_quads<1, 1>(kernels);
  add_quads<2, 2>(kernels);
  add_quads<3, 3>(kernels);
  return kernels;
}
constexpr std::array<GroupKernel, 64> kQuads = quad_kernels();
constexpr std::array<GroupKernel, 4> kPairs = {&dot_group<2, 0, 0, 0>, &dot_group<2, 1, 0, 0>, &dot_group<2, 2, 0, 0>,
                                               &dot_group<2, 3, 0, 0>};

ORVENA_AVX512 void dot_batch_avx512(const SincOutputs& outputs, const float* table, float* out) noexcept {
  alignas(64) float w[4 * kBlock];
  const std::int64_t* positions = outputs.positions;
  const std::size_t count = outputs.count;
  std::size_t base = 0;  // the block whose weights w holds
  cubic_weights_block(positions, count, w);
  for (std::size_t i = 0; i < count;) {
    // A group never straddles two blocks: the next block starts at it.
    const std::size_t group = std::min<std::size_t>(4, count - i);
    if (i + group > base + kBlock) {
      base = i;
      cubic_weights_block(positions + base, count - base, w);
    }
    const float* wi = w + (i - base);
    const std::uint32_t row = sinc_row(positions[i]);
    const auto apart = [&](std::size_t j) { return sinc_row(positions[i + j]) - row; };
    if (group == 4 && apart(3) <= 3) {
      kQuads[apart(1) * 16 + apart(2) * 4 + apart(3)](outputs, i, wi, table, out);
      i += 4;
    } else if (group >= 2 && apart(1) <= 3) {
      kPairs[apart(1)](outputs, i, wi, table, out);
      i += 2;
    } else {
      dot_group<1, 0, 0, 0>(outputs, i, wi, table, out);
      ++i;
    }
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
