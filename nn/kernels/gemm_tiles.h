// The register-tiled loop nest behind the small-GEMM kernels, written once
// for a vector type given by `V` (AVX2 or AVX-512; each is instantiated in
// the file built for it, with a traits type of that file's own). C is cut
// into tiles of up to 8 rows × 2 vectors whose accumulators stay in
// registers across the whole k loop; B's strip of two vectors is read once
// per tile and each A element is broadcast once per tile.
#pragma once

#include <algorithm>
#include <cstdint>

namespace orvena::nn::kernels::detail {

template <class V, int kRows, int kVectors>
inline void gemm_tile(std::int64_t k, const float* a, std::int64_t lda, const float* b, std::int64_t ldb, float* c,
                      std::int64_t ldc, bool accumulate, typename V::Mask m0, typename V::Mask m1) noexcept {
  typename V::Reg acc[kRows][kVectors];
  for (int r = 0; r < kRows; ++r) {
    for (int v = 0; v < kVectors; ++v) {
      acc[r][v] = accumulate ? V::load(c + r * ldc + v * V::kWidth, v == 0 ? m0 : m1) : V::zero();
    }
  }
  for (std::int64_t p = 0; p < k; ++p) {
    typename V::Reg bv[kVectors];
    for (int v = 0; v < kVectors; ++v) bv[v] = V::load(b + p * ldb + v * V::kWidth, v == 0 ? m0 : m1);
    for (int r = 0; r < kRows; ++r) {
      const typename V::Reg av = V::broadcast(a + r * lda + p);
      for (int v = 0; v < kVectors; ++v) acc[r][v] = V::fmadd(av, bv[v], acc[r][v]);
    }
  }
  for (int r = 0; r < kRows; ++r) {
    for (int v = 0; v < kVectors; ++v) V::store(c + r * ldc + v * V::kWidth, acc[r][v], v == 0 ? m0 : m1);
  }
}

template <class V, int kVectors>
inline void gemm_rows(std::int64_t m, std::int64_t k, const float* a, std::int64_t lda, const float* b,
                      std::int64_t ldb, float* c, std::int64_t ldc, bool accumulate, typename V::Mask m0,
                      typename V::Mask m1) noexcept {
  std::int64_t i = 0;
  for (; i + V::kTileRows <= m; i += V::kTileRows) {
    gemm_tile<V, V::kTileRows, kVectors>(k, a + i * lda, lda, b, ldb, c + i * ldc, ldc, accumulate, m0, m1);
  }
  for (; i + 4 <= m; i += 4) gemm_tile<V, 4, kVectors>(k, a + i * lda, lda, b, ldb, c + i * ldc, ldc, accumulate, m0, m1);
  for (; i + 2 <= m; i += 2) gemm_tile<V, 2, kVectors>(k, a + i * lda, lda, b, ldb, c + i * ldc, ldc, accumulate, m0, m1);
  for (; i < m; ++i) gemm_tile<V, 1, kVectors>(k, a + i * lda, lda, b, ldb, c + i * ldc, ldc, accumulate, m0, m1);
}

// C[m×n] = A[m×k] · B[k×n] (+ C), row-major.
template <class V>
inline void gemm_tiled(std::int64_t m, std::int64_t n, std::int64_t k, const float* a, std::int64_t lda,
                       const float* b, std::int64_t ldb, float* c, std::int64_t ldc, bool accumulate) noexcept {
  constexpr std::int64_t w = V::kWidth;
  for (std::int64_t j = 0; j < n; j += 2 * w) {
    const std::int64_t cols = std::min(2 * w, n - j);
    if (cols > w) {
      gemm_rows<V, 2>(m, k, a, lda, b + j, ldb, c + j, ldc, accumulate, V::mask(w), V::mask(cols - w));
    } else {
      gemm_rows<V, 1>(m, k, a, lda, b + j, ldb, c + j, ldc, accumulate, V::mask(cols), V::mask(0));
    }
  }
}

}  // namespace orvena::nn::kernels::detail
