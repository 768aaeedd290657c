// The shifted-product convolution for AVX-512 (this file alone is built for it).
#include <immintrin.h>

#include "nn/kernels/shifted_conv.h"
#include "nn/kernels/shifted_conv_tiles.h"

namespace orvena::nn::kernels::detail {
namespace {

// Register shape for shifted_conv_tiles. One tile loads 3 × 16 = 48 positions even when fewer
// remain, which is what kShiftedConvOverread promises, so a wider tile needs a larger constant.
struct Avx512 {
  using Reg = __m512;
  static constexpr std::int64_t kWidth = 16;
  static constexpr int kPanelRows = 8;  // 24 accumulators, 3 vectors of B and one broadcast
  static constexpr int kPanelVectors = 3;
  static Reg set1(float v) { return _mm512_set1_ps(v); }
  static Reg loadu(const float* p) { return _mm512_loadu_ps(p); }
  static Reg broadcast(const float* p) { return _mm512_set1_ps(*p); }
  static Reg fmadd(Reg a, Reg b, Reg c) { return _mm512_fmadd_ps(a, b, c); }
  // The tile passes the columns left from each vector on, which may be negative: with 20 columns
  // the three vectors get 20, 4 and −12, hence a full store, a partial one and none.
  static void store_first(float* p, Reg v, std::int64_t lanes) {
    if (lanes >= kWidth) {
      _mm512_storeu_ps(p, v);
    } else if (lanes > 0) {
      // Four lanes give the mask 0b1111; the floats past them in memory stay untouched.
      _mm512_mask_storeu_ps(p, static_cast<__mmask16>((1u << lanes) - 1u), v);
    }
  }
};

}  // namespace

void shifted_conv_avx512(const float* panels, std::int64_t m, std::int64_t channels, std::int64_t taps,
                         const std::int64_t* offsets, const float* x, std::int64_t ldx, std::int64_t n, float* c,
                         std::int64_t ldc, const float* bias, WeightPrefetch* prefetch) noexcept {
  shifted_conv_tiles<Avx512>(panels, m, channels, taps, offsets, x, ldx, n, c, ldc, bias, prefetch);
}

}  // namespace orvena::nn::kernels::detail
