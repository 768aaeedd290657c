/*
 * Computes, for each output row and position, a sum over taps and channels of weights times input
 * samples shifted by each tap's offset, plus an optional bias. ShiftedConvWeights reorders the
 * weights into panels whose height depends on the Isa, and shifted_conv picks the kernel from the
 * Isa stored with them, so layout and kernel stay matched. The plain loop at the end works on the
 * unpacked weights and spells out the exact sum.
 */
#include "nn/kernels/shifted_conv.h"

#include <immintrin.h>

#include "nn/kernels/shifted_conv_tiles.h"

namespace orvena::nn::kernels {
namespace detail {
namespace {

struct Avx2 {
  using Reg = __m256;
  static constexpr std::int64_t kWidth = 8;
  // This is also the height the weights are packed to for AVX2, through shifted_conv_panel_rows,
  // so changing it changes the packed layout.
  static constexpr int kPanelRows = 4;     // 12 accumulators, 3 vectors of B and one broadcast: 16 registers
  static constexpr int kPanelVectors = 3;
  static Reg set1(float v) { return _mm256_set1_ps(v); }
  static Reg loadu(const float* p) { return _mm256_loadu_ps(p); }
  static Reg broadcast(const float* p) { return _mm256_broadcast_ss(p); }
  static Reg fmadd(Reg a, Reg b, Reg c) { return _mm256_fmadd_ps(a, b, c); }
  static __m256i first_lanes(std::int64_t lanes) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(lanes)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  }
  // Loads the first `lanes` lanes, zeros in the others.
  // Stores the first `lanes` lanes (none when lanes ≤ 0).
  static void store_first(float* p, Reg v, std::int64_t lanes) {
    // Counts outside 0 to 8 are allowed: 11 columns spread over three vectors would give 11, 3 and
    // -5, meaning a full store, three lanes and nothing.
    if (lanes >= kWidth) {
      _mm256_storeu_ps(p, v);
    } else if (lanes > 0) {
      _mm256_maskstore_ps(p, first_lanes(lanes), v);
    }
  }
};

}  // namespace

// Packing uses this height, so it has to equal the number of rows the matching kernel takes per
// panel.
std::int64_t shifted_conv_panel_rows(Isa isa) noexcept { return isa == Isa::Avx512 ? 8 : Avx2::kPanelRows; }

void shifted_conv_avx2(const float* panels, std::int64_t m, std::int64_t channels, std::int64_t taps,
                       const std::int64_t* offsets, const float* x, std::int64_t ldx, std::int64_t n, float* c,
                       std::int64_t ldc, const float* bias, WeightPrefetch* prefetch) noexcept {
  shifted_conv_tiles<Avx2>(panels, m, channels, taps, offsets, x, ldx, n, c, ldc, bias, prefetch);
}

}  // namespace detail

ShiftedConvWeights::ShiftedConvWeights(const float* w, std::int64_t m, std::int64_t c, std::int64_t taps, Isa isa)
    : m_(m), c_(c), taps_(taps), isa_(isa) {
  const std::int64_t rows = detail::shifted_conv_panel_rows(isa);
  const std::int64_t panels = (m + rows - 1) / rows;
  // The zero fill matters for the last panel: with m = 6 and 4 rows there are two panels, and rows
  // 6 and 7 stay zero.
  panels_.assign(static_cast<std::size_t>(panels * taps * c * rows), 0.0f);
  for (std::int64_t o = 0; o < m; ++o) {
    for (std::int64_t t = 0; t < taps; ++t) {
      for (std::int64_t ch = 0; ch < c; ++ch) {
        // Reorders from output, channel, tap to panel, tap, channel, row. With rows = 4, taps = 3
        // and c = 2, the weight for o = 5, t = 1, ch = 0 moves from index 31 to ((1 * 3 + 1) * 2 +
        // 0) * 4 + 1 = 33.
        panels_[static_cast<std::size_t>((((o / rows) * taps + t) * c + ch) * rows + o % rows)] = w[(o * c + ch) * taps + t];
      }
    }
  }
}

void shifted_conv(const ShiftedConvWeights& w, const std::int64_t* offsets, const float* x, std::int64_t ldx,
                  std::int64_t n, float* c, std::int64_t ldc, const float* bias, WeightPrefetch* prefetch) noexcept {
  if (w.isa() == Isa::Avx512) {
    detail::shifted_conv_avx512(w.panels(), w.outputs(), w.channels(), w.taps(), offsets, x, ldx, n, c, ldc, bias,
                                prefetch);
  } else {
    detail::shifted_conv_avx2(w.panels(), w.outputs(), w.channels(), w.taps(), offsets, x, ldx, n, c, ldc, bias,
                              prefetch);
  }
}

void shifted_conv_reference(const float* w, std::int64_t m, std::int64_t channels, std::int64_t taps,
                            const std::int64_t* offsets, const float* x, std::int64_t ldx, std::int64_t n, float* c,
                            std::int64_t ldc, const float* bias) noexcept {
  for (std::int64_t o = 0; o < m; ++o) {
    for (std::int64_t q = 0; q < n; ++q) {
      // A null bias counts as zero.
      float sum = bias ? bias[o] : 0.0f;
      for (std::int64_t t = 0; t < taps; ++t) {
        // For each tap, x must be readable from offsets[t] to offsets[t] + n - 1 in every channel
        // row; nothing here checks it.
        for (std::int64_t ch = 0; ch < channels; ++ch) sum += w[(o * channels + ch) * taps + t] * x[ch * ldx + offsets[t] + q];
      }
      c[o * ldc + q] = sum;
    }
  }
}

}  // namespace orvena::nn::kernels
