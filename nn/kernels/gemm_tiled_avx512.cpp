// The small-GEMM kernel for AVX-512 (this file alone is built for it).
#include <immintrin.h>

#include "nn/kernels/gemm_tiled.h"
#include "nn/kernels/gemm_tiles.h"

namespace orvena::nn::kernels::detail {
namespace {

struct Avx512 {
  using Reg = __m512;
  using Mask = __mmask16;
  static constexpr std::int64_t kWidth = 16;
  // Rows left after the 8-row tiles go through tiles of 4, 2 and 1: m = 15 runs as 8 + 4 + 2 + 1.
  static constexpr int kTileRows = 8;  // 16 accumulators of the 32 registers
  // One bit per lane: 3 lanes give 0b111 and 0 gives none. Counts from 16 up take the full mask,
  // which keeps the shift in range.
  static Mask mask(std::int64_t lanes) { return static_cast<Mask>(lanes >= 16 ? 0xFFFF : (1u << lanes) - 1u); }
  static Reg zero() { return _mm512_setzero_ps(); }
  // Lanes switched off become zero and their memory is not accessed, so a narrow last strip of B
  // is not read past column n.
  static Reg load(const float* p, Mask m) { return _mm512_maskz_loadu_ps(m, p); }
  static void store(float* p, Reg v, Mask m) { _mm512_mask_storeu_ps(p, m, v); }
  static Reg broadcast(const float* p) { return _mm512_set1_ps(*p); }
  static Reg fmadd(Reg a, Reg b, Reg c) { return _mm512_fmadd_ps(a, b, c); }
};

}  // namespace

void gemm_tiled_avx512(std::int64_t m, std::int64_t n, std::int64_t k, const float* a, std::int64_t lda,
                       const float* b, std::int64_t ldb, float* c, std::int64_t ldc, bool accumulate) noexcept {
  gemm_tiled<Avx512>(m, n, k, a, lda, b, ldb, c, ldc, accumulate);
}

}  // namespace orvena::nn::kernels::detail
