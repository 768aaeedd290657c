/*
 * Multiplies row-major float matrices, choosing a route by shape, size and instruction set. A
 * single packed column goes to gemv, small products to the tiled loop nests, and large ones to the
 * AVX-512 routine or to BLAS. With accumulate set the product is added to what the output holds;
 * otherwise it replaces it. The reference is the plain triple loop.
 */
#include "nn/kernels/gemm.h"

#include "nn/kernels/gemm_avx512.h"
#include "nn/kernels/gemm_tiled.h"

#include <cblas.h>

#include <algorithm>
#include <mutex>

#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>
#endif

// An OpenBLAS extension outside the standard CBLAS interface, so linking needs OpenBLAS itself.
extern "C" void openblas_set_num_threads(int num_threads);

namespace orvena::nn::kernels {

void gemm_reference(std::int64_t m, std::int64_t n, std::int64_t k, const float* a, std::int64_t lda,
                    const float* b, std::int64_t ldb, float* c, std::int64_t ldc, bool accumulate) noexcept {
  for (std::int64_t i = 0; i < m; ++i) {
    for (std::int64_t j = 0; j < n; ++j) {
      float sum = accumulate ? c[i * ldc + j] : 0.0f;
      for (std::int64_t p = 0; p < k; ++p) sum += a[i * lda + p] * b[p * ldb + j];
      c[i * ldc + j] = sum;
    }
  }
}

void gemm(Isa isa, std::int64_t m, std::int64_t n, std::int64_t k, const float* a, std::int64_t lda, const float* b,
          std::int64_t ldb, float* c, std::int64_t ldc, bool accumulate) noexcept {
  if (m == 0 || n == 0) return;
  if (n == 1 && ldc == 1 && ldb == 1) {
    gemv(m, k, a, b, c, accumulate);
    return;
  }
  // Below this size the loop nest here is as quick, and it never allocates or
  // locks, which keeps the streaming networks' steps real-time safe.
  if (m * n * k < (std::int64_t{1} << 22)) {
    if (isa == Isa::Avx512) {
      detail::gemm_tiled_avx512(m, n, k, a, lda, b, ldb, c, ldc, accumulate);
    } else {
      detail::gemm_tiled_avx2(m, n, k, a, lda, b, ldb, c, ldc, accumulate);
    }
    return;
  }
  if (isa == Isa::Avx512) {
    gemm_avx512(m, n, k, a, lda, b, ldb, c, ldc, accumulate);
    return;
  }
  // The sizes and strides are narrowed to int here, so each must fit one. A beta of 0 overwrites c
  // without using its old values.
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(m), static_cast<int>(n),
              static_cast<int>(k), 1.0f, a, static_cast<int>(lda), b, static_cast<int>(ldb), accumulate ? 1.0f : 0.0f,
              c, static_cast<int>(ldc));
}

// The rows of a lie k floats apart, as there is no stride parameter. The vector path is chosen
// when the file is compiled, not by an Isa argument.
void gemv(std::int64_t m, std::int64_t k, const float* a, const float* x, float* y, bool accumulate) noexcept {
#if defined(__AVX2__) && defined(__FMA__)
  // Four rows at a time with eight lanes each: the weights stream once.
  std::int64_t i = 0;
  for (; i + 4 <= m; i += 4) {
    const float* r0 = a + i * k;
    const float* r1 = r0 + k;
    const float* r2 = r1 + k;
    const float* r3 = r2 + k;
    __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps(), s2 = _mm256_setzero_ps(), s3 = _mm256_setzero_ps();
    std::int64_t p = 0;
    for (; p + 8 <= k; p += 8) {
      const __m256 xv = _mm256_loadu_ps(x + p);
      s0 = _mm256_fmadd_ps(_mm256_loadu_ps(r0 + p), xv, s0);
      s1 = _mm256_fmadd_ps(_mm256_loadu_ps(r1 + p), xv, s1);
      s2 = _mm256_fmadd_ps(_mm256_loadu_ps(r2 + p), xv, s2);
      s3 = _mm256_fmadd_ps(_mm256_loadu_ps(r3 + p), xv, s3);
    }
    // Horizontal sums of the four accumulators at once.
    const __m256 t01 = _mm256_hadd_ps(s0, s1);
    const __m256 t23 = _mm256_hadd_ps(s2, s3);
    // Each half of t now holds one partial sum for each of the rows 0 to 3, in order; adding the
    // halves completes them.
    const __m256 t = _mm256_hadd_ps(t01, t23);
    const __m128 sum = _mm_add_ps(_mm256_castps256_ps128(t), _mm256_extractf128_ps(t, 1));
    alignas(16) float out[4];
    _mm_store_ps(out, sum);
    // Columns left over from the groups of eight: for k = 19, the last three.
    for (; p < k; ++p) {
      out[0] += r0[p] * x[p];
      out[1] += r1[p] * x[p];
      out[2] += r2[p] * x[p];
      out[3] += r3[p] * x[p];
    }
    for (int r = 0; r < 4; ++r) y[i + r] = accumulate ? y[i + r] + out[r] : out[r];
  }
  for (; i < m; ++i) {
    float s = 0.0f;
    for (std::int64_t p = 0; p < k; ++p) s += a[i * k + p] * x[p];
    y[i] = accumulate ? y[i] + s : s;
  }
#else
  for (std::int64_t i = 0; i < m; ++i) {
    float s = 0.0f;
    for (std::int64_t p = 0; p < k; ++p) s += a[i * k + p] * x[p];
    y[i] = accumulate ? y[i] + s : s;
  }
#endif
}

void use_single_threaded_blas() {
  // The setting holds for the whole process; call_once makes concurrent first calls wait until it
  // is done.
  static std::once_flag once;
  std::call_once(once, [] { openblas_set_num_threads(1); });
}

}  // namespace orvena::nn::kernels
