// The register tile of the shifted-product convolution, written once for a
// vector type `V` (see gemm_tiles.h): kPanelRows output channels ×
// kPanelVectors vectors of positions stay in registers over every tap and
// channel. (Blocking the taps and channels so that the input rows stay in
// the first-level cache across panels measured slower: the reloads of the
// accumulators cost more than the second-level cache does.)
#pragma once

#include <algorithm>
#include <cstdint>

#include "nn/kernels/weight_prefetch.h"

namespace orvena::nn::kernels::detail {

template <class V>
inline void shifted_conv_tiles(const float* panels, std::int64_t m, std::int64_t channels, std::int64_t taps,
                               const std::int64_t* offsets, const float* x, std::int64_t ldx, std::int64_t n, float* c,
                               std::int64_t ldc, const float* bias, WeightPrefetch* prefetch) noexcept {
  constexpr int kRows = V::kPanelRows;
  constexpr int kVectors = V::kPanelVectors;
  constexpr std::int64_t kCols = kVectors * V::kWidth;
  const std::int64_t k = taps * channels;
  for (std::int64_t q = 0; q < n; q += kCols) {
    const std::int64_t cols = std::min(kCols, n - q);
    for (std::int64_t i = 0; i < m; i += kRows) {
      const std::int64_t rows = std::min<std::int64_t>(kRows, m - i);
      typename V::Reg acc[kRows][kVectors];
      for (int r = 0; r < kRows; ++r) {
        const typename V::Reg b = V::set1(bias && r < rows ? bias[i + r] : 0.0f);
        for (int v = 0; v < kVectors; ++v) acc[r][v] = b;
      }
      const float* a = panels + (i / kRows) * k * kRows;
      for (std::int64_t t = 0; t < taps; ++t) {
        const float* xt = x + offsets[t] + q;
        for (std::int64_t ch = 0; ch < channels; ++ch, a += kRows) {
          if (prefetch) prefetch->step(1);
          const float* row = xt + ch * ldx;
          typename V::Reg b[kVectors];
          for (int v = 0; v < kVectors; ++v) b[v] = V::loadu(row + v * V::kWidth);
          for (int r = 0; r < kRows; ++r) {
            const typename V::Reg av = V::broadcast(a + r);
            for (int v = 0; v < kVectors; ++v) acc[r][v] = V::fmadd(av, b[v], acc[r][v]);
          }
        }
      }
      for (int r = 0; r < kRows; ++r) {
        if (r >= rows) break;
        float* out = c + (i + r) * ldc + q;
        for (int v = 0; v < kVectors; ++v) V::store_first(out + v * V::kWidth, acc[r][v], cols - v * V::kWidth);
      }
    }
  }
}

}  // namespace orvena::nn::kernels::detail
