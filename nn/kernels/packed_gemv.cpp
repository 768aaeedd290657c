/*
 * Packs a weight matrix once into eight-row blocks, then multiplies it by a vector with eight
 * running sums per block. The Isa given to the constructor sets the chunk width, and multiply
 * dispatches on the same stored Isa, because each kernel can only read blocks packed for its own
 * width. The kernels load weights with aligned instructions, so they depend on the 64-byte start
 * the constructor arranges.
 */
#include "nn/kernels/packed_gemv.h"

#include <immintrin.h>

#include <algorithm>

namespace orvena::nn::kernels {

void gemv_reference(std::int64_t m, std::int64_t k, const float* a, std::int64_t lda, const float* x, float* y,
                    bool accumulate) noexcept {
  for (std::int64_t i = 0; i < m; ++i) {
    float sum = 0.0f;
    for (std::int64_t p = 0; p < k; ++p) sum += a[i * lda + p] * x[p];
    y[i] = accumulate ? y[i] + sum : sum;
  }
}

PackedMatrix::PackedMatrix(const float* a, std::int64_t m, std::int64_t k, std::int64_t lda, Isa isa)
    : m_(m), k_(k), isa_(isa) {
  const std::int64_t width = isa == Isa::Avx512 ? 16 : 8;
  // Rounds k up to whole vectors: k = 17 at width 8 gives 24.
  padded_k_ = (k + width - 1) / width * width;
  const std::int64_t blocks = (m + kRowsPerBlock - 1) / kRowsPerBlock;
  const auto floats = static_cast<std::size_t>(blocks * kRowsPerBlock * padded_k_);
  // The 16 spare floats (64 bytes) leave room to move the start up to the next 64-byte boundary.
  storage_ = std::make_unique_for_overwrite<float[]>(floats + 16);
  // A start 16 bytes past a boundary skips 48 bytes, or 12 floats; the outer % 64 makes an aligned
  // start skip none.
  align_ = (64 - reinterpret_cast<std::uintptr_t>(storage_.get()) % 64) % 64 / sizeof(float);
  float* out = storage_.get() + align_;
  // Block b, column chunk c, row r: `width` consecutive columns, zeros past
  // the matrix. Every packed float is written once.
  for (std::int64_t b = 0; b < blocks; ++b) {
    for (std::int64_t c = 0; c < padded_k_; c += width) {
      const std::int64_t cols = std::clamp<std::int64_t>(k - c, 0, width);
      for (std::int64_t r = 0; r < kRowsPerBlock; ++r, out += width) {
        const std::int64_t row = b * kRowsPerBlock + r;
        // Rows past m copy nothing and are filled with zeros, so a short last block still has
        // eight full rows for the kernel to stream.
        const std::int64_t inside = row < m ? cols : 0;
        std::copy_n(a + row * lda + c, inside, out);
        std::fill(out + inside, out + width, 0.0f);
      }
    }
  }
}

void PackedMatrix::multiply(const float* x, float* y, bool accumulate) const noexcept {
  if (isa_ == Isa::Avx512) {
    detail::packed_gemv_avx512(blocks(), m_, k_, padded_k_, x, y, accumulate);
  } else {
    detail::packed_gemv_avx2(blocks(), m_, k_, padded_k_, x, y, accumulate);
  }
}

namespace detail {

void packed_gemv_avx2(const float* blocks, std::int64_t m, std::int64_t k, std::int64_t padded_k, const float* x,
                      float* y, bool accumulate) noexcept {
  constexpr std::int64_t kWidth = 8;
  const std::int64_t full = k / kWidth * kWidth;
  alignas(32) std::int32_t mask_bits[kWidth];
  // For k = 13, full is 8 and lanes 0 to 4 are on. When k is a multiple of 8 the mask is empty and
  // the loop below does not use it.
  for (std::int64_t l = 0; l < kWidth; ++l) mask_bits[l] = l < k - full ? -1 : 0;
  const __m256i tail_mask = _mm256_load_si256(reinterpret_cast<const __m256i*>(mask_bits));
  for (std::int64_t i = 0; i < m; i += PackedMatrix::kRowsPerBlock) {
    // i steps by eight rows and a block holds 8 * padded_k floats, so this is the start of the
    // block.
    const float* w = blocks + i * padded_k;
    __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0, s4 = s0, s5 = s0, s6 = s0, s7 = s0;
    for (std::int64_t c = 0; c < padded_k; c += kWidth, w += 8 * kWidth) {
      // The masked load keeps the last chunk from reading x beyond k; its zero lanes meet the zero
      // padding of the weights.
      const __m256 xv = c < full ? _mm256_loadu_ps(x + c) : _mm256_maskload_ps(x + c, tail_mask);
      s0 = _mm256_fmadd_ps(_mm256_load_ps(w), xv, s0);
      s1 = _mm256_fmadd_ps(_mm256_load_ps(w + 8), xv, s1);
      s2 = _mm256_fmadd_ps(_mm256_load_ps(w + 16), xv, s2);
      s3 = _mm256_fmadd_ps(_mm256_load_ps(w + 24), xv, s3);
      s4 = _mm256_fmadd_ps(_mm256_load_ps(w + 32), xv, s4);
      s5 = _mm256_fmadd_ps(_mm256_load_ps(w + 40), xv, s5);
      s6 = _mm256_fmadd_ps(_mm256_load_ps(w + 48), xv, s6);
      s7 = _mm256_fmadd_ps(_mm256_load_ps(w + 56), xv, s7);
    }
    // Eight horizontal sums at once: [s0 … s3 | s0 … s3] halves, then the halves added.
    const __m256 t0 = _mm256_hadd_ps(_mm256_hadd_ps(s0, s1), _mm256_hadd_ps(s2, s3));
    const __m256 t1 = _mm256_hadd_ps(_mm256_hadd_ps(s4, s5), _mm256_hadd_ps(s6, s7));
    // Selector 0x20 joins the low halves of t0 and t1, 0x31 the high halves; adding them leaves
    // the sums of rows 0 to 7 in order.
    __m256 sums = _mm256_add_ps(_mm256_permute2f128_ps(t0, t1, 0x20), _mm256_permute2f128_ps(t0, t1, 0x31));
    const std::int64_t n = std::min<std::int64_t>(PackedMatrix::kRowsPerBlock, m - i);
    if (n == PackedMatrix::kRowsPerBlock) {
      if (accumulate) sums = _mm256_add_ps(sums, _mm256_loadu_ps(y + i));
      _mm256_storeu_ps(y + i, sums);
    } else {
      // With m = 9 the second block has n = 1: y has room for one more value, so the eight sums go
      // through a local array.
      alignas(32) float out[8];
      _mm256_store_ps(out, sums);
      for (std::int64_t r = 0; r < n; ++r) y[i + r] = accumulate ? y[i + r] + out[r] : out[r];
    }
  }
}

}  // namespace detail
}  // namespace orvena::nn::kernels
