/*
 * Binds the shared loop nest of gemm_tiles.h to 8-lane AVX2 registers: a traits type supplies the
 * vector operations, and one plain function instantiates the nest with it.
 */
#include "nn/kernels/gemm_tiled.h"

#include <immintrin.h>

#include "nn/kernels/gemm_tiles.h"

namespace orvena::nn::kernels::detail {
namespace {

struct Avx2 {
  using Reg = __m256;
  using Mask = __m256i;
  static constexpr std::int64_t kWidth = 8;
  static constexpr int kTileRows = 6;  // 12 accumulators of the 16 registers
  // Lane l is on when lanes > l, so 3 turns on lanes 0 to 2, 0 turns on none, and 8 or more turn
  // on all.
  static Mask mask(std::int64_t lanes) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(lanes)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  }
  static Reg zero() { return _mm256_setzero_ps(); }
  // Masked always: a masked load costs about what a plain one does.
  static Reg load(const float* p, Mask m) { return _mm256_maskload_ps(p, m); }
  // Lanes outside the mask leave memory untouched, so C beyond column n keeps its contents.
  static void store(float* p, Reg v, Mask m) { _mm256_maskstore_ps(p, m, v); }
  static Reg broadcast(const float* p) { return _mm256_broadcast_ss(p); }
  static Reg fmadd(Reg a, Reg b, Reg c) { return _mm256_fmadd_ps(a, b, c); }
};

}  // namespace

void gemm_tiled_avx2(std::int64_t m, std::int64_t n, std::int64_t k, const float* a, std::int64_t lda, const float* b,
                     std::int64_t ldb, float* c, std::int64_t ldc, bool accumulate) noexcept {
  gemm_tiled<Avx2>(m, n, k, a, lda, b, ldb, c, ldc, accumulate);
}

}  // namespace orvena::nn::kernels::detail
