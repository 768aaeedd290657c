// The AVX-512 packed matrix–vector kernel; this file alone is built for
// AVX-512 and is called only where detect_isa found it.
#include <immintrin.h>

#include <algorithm>

#include "nn/kernels/packed_gemv.h"

namespace orvena::nn::kernels::detail {

void packed_gemv_avx512(const float* blocks, std::int64_t m, std::int64_t k, std::int64_t padded_k, const float* x,
                        float* y, bool accumulate) noexcept {
  constexpr std::int64_t kWidth = 16;
  const std::int64_t full = k / kWidth * kWidth;
  const auto tail_mask = static_cast<__mmask16>((1u << (k - full)) - 1u);
  const __m512i pick = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 0, 0, 0, 0, 0, 0, 0, 0);
  for (std::int64_t i = 0; i < m; i += PackedMatrix::kRowsPerBlock) {
    const float* w = blocks + i * padded_k;
    __m512 s0 = _mm512_setzero_ps(), s1 = s0, s2 = s0, s3 = s0, s4 = s0, s5 = s0, s6 = s0, s7 = s0;
    for (std::int64_t c = 0; c < padded_k; c += kWidth, w += 8 * kWidth) {
      const __m512 xv = c < full ? _mm512_loadu_ps(x + c) : _mm512_maskz_loadu_ps(tail_mask, x + c);
      s0 = _mm512_fmadd_ps(_mm512_load_ps(w), xv, s0);
      s1 = _mm512_fmadd_ps(_mm512_load_ps(w + 16), xv, s1);
      s2 = _mm512_fmadd_ps(_mm512_load_ps(w + 32), xv, s2);
      s3 = _mm512_fmadd_ps(_mm512_load_ps(w + 48), xv, s3);
      s4 = _mm512_fmadd_ps(_mm512_load_ps(w + 64), xv, s4);
      s5 = _mm512_fmadd_ps(_mm512_load_ps(w + 80), xv, s5);
      s6 = _mm512_fmadd_ps(_mm512_load_ps(w + 96), xv, s6);
      s7 = _mm512_fmadd_ps(_mm512_load_ps(w + 112), xv, s7);
    }
    // Transposing sums: pairs of rows share a register (8 lanes each), then
    // four rows (4 lanes each), then all eight.
    const auto halves = [](__m512 a, __m512 b) {
      return _mm512_add_ps(_mm512_shuffle_f32x4(a, b, 0x44), _mm512_shuffle_f32x4(a, b, 0xEE));
    };
    const auto quarters = [](__m512 a, __m512 b) {
      return _mm512_add_ps(_mm512_shuffle_f32x4(a, b, 0x88), _mm512_shuffle_f32x4(a, b, 0xDD));
    };
    const __m512 p = quarters(halves(s0, s1), halves(s2, s3));  // rows 0–3, four lanes each, per 128-bit lane
    const __m512 q = quarters(halves(s4, s5), halves(s6, s7));  // rows 4–7
    const __m512 u = _mm512_add_ps(_mm512_unpacklo_ps(p, q), _mm512_unpackhi_ps(p, q));
    const __m512 v = _mm512_add_ps(u, _mm512_shuffle_ps(u, u, 0x4E));  // lanes [r, r + 4, r, r + 4] per 128 bits
    __m256 sums = _mm512_castps512_ps256(_mm512_permutexvar_ps(pick, v));
    const std::int64_t n = std::min<std::int64_t>(PackedMatrix::kRowsPerBlock, m - i);
    if (n == PackedMatrix::kRowsPerBlock) {
      if (accumulate) sums = _mm256_add_ps(sums, _mm256_loadu_ps(y + i));
      _mm256_storeu_ps(y + i, sums);
    } else {
      const auto mask = static_cast<__mmask8>((1u << n) - 1u);
      if (accumulate) sums = _mm256_add_ps(sums, _mm256_maskz_loadu_ps(mask, y + i));
      _mm256_mask_storeu_ps(y + i, mask, sums);
    }
  }
}

}  // namespace orvena::nn::kernels::detail
