/*
 * Computes the network's and the pitch search's inner loops, choosing a vector or a portable form
 * on each call. The choice rests on two constants set at start-up from the processor's features;
 * nothing else is kept between calls. The AVX2 forms take wide blocks first and finish the rest
 * with scalar code, while the AVX-512 accumulation masks its last register instead. Where results
 * must agree, each vector lane repeats the portable arithmetic in the same order, so a change to
 * one form belongs in the others too.
 */
#include "rnnoise/kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <array>

namespace orvena::rnnoise::kernels {

namespace generic {

// Goes row by row, so each output gathers its products in the order of the inputs. Float addition
// rounds at each step, which makes this order part of the result that the vector forms have to
// reproduce. The stride may exceed cols; the extra weights are not read.
void accumulate_rows(float* __restrict acc, const std::int8_t* __restrict weights, std::size_t stride,
                     std::size_t cols, const float* __restrict in, std::size_t rows) noexcept {
  for (std::size_t j = 0; j < rows; ++j) {
    const float x = in[j];
    const std::int8_t* row = weights + j * stride;
    for (std::size_t i = 0; i < cols; ++i) acc[i] += static_cast<float>(row[i]) * x;
  }
}

// The last product reads y[lags + length - 2], so y must hold length + lags - 1 samples. Working
// on four lags at once does not alter the result, since each lag has its own sum that starts at
// zero and grows in the order of j.
void cross_correlate(const float* __restrict x, std::size_t length, const float* __restrict y,
                     float* __restrict out, std::size_t lags) noexcept {
  std::size_t t = 0;
  for (; t + 4 <= lags; t += 4) {
    std::array<float, 4> sum{};
    for (std::size_t j = 0; j < length; ++j) {
      for (std::size_t k = 0; k < 4; ++k) sum[k] += x[j] * y[t + j + k];
    }
    for (std::size_t k = 0; k < 4; ++k) out[t + k] = sum[k];
  }
  for (; t < lags; ++t) {
    float sum = 0.0f;
    for (std::size_t j = 0; j < length; ++j) sum += x[j] * y[t + j];
    out[t] = sum;
  }
}

// Keeps four partial sums and joins them at the end, so the rounding differs from adding the
// products one after another. With n = 7, one group of four goes through the partial sums and the
// last three are added singly; n = 0 gives 0.
float dot_product(const float* __restrict x, const float* __restrict y, std::size_t n) noexcept {
  std::array<float, 4> partial{};
  std::size_t j = 0;
  for (; j + 4 <= n; j += 4) {
    for (std::size_t k = 0; k < 4; ++k) partial[k] += x[j + k] * y[j + k];
  }
  float sum = (partial[0] + partial[1]) + (partial[2] + partial[3]);
  for (; j < n; ++j) sum += x[j] * y[j];
  return sum;
}

void activate_scaled(Activation activation, float scale, float* values, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) values[i] = activate(activation, values[i] * scale);
}

}  // namespace generic

namespace {

// Multiplies and adds separately (no fused multiply-add) so that every output
// rounds exactly as the portable form does.
[[gnu::target("avx2")]] inline __m256 widen8(const std::int8_t* p) {
  // Loads exactly eight bytes, so a block that ends at the last column reads nothing beyond it.
  // The conversion to float is exact for 8-bit values.
  return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}

// Turns the loops around: a block of columns stays in registers while all rows are added, which
// saves loading and storing the outputs for each row. Each lane still sees the rows in order, so
// the rounding is that of the portable form.
[[gnu::target("avx2")]] void accumulate_rows_avx2(float* __restrict acc, const std::int8_t* __restrict weights,
                                                  std::size_t stride, std::size_t cols, const float* __restrict in,
                                                  std::size_t rows) noexcept {
  std::size_t i = 0;
  // 32 outputs in four registers per pass over the rows.
  for (; i + 32 <= cols; i += 32) {
    __m256 a0 = _mm256_loadu_ps(acc + i);
    __m256 a1 = _mm256_loadu_ps(acc + i + 8);
    __m256 a2 = _mm256_loadu_ps(acc + i + 16);
    __m256 a3 = _mm256_loadu_ps(acc + i + 24);
    const std::int8_t* w = weights + i;
    for (std::size_t j = 0; j < rows; ++j, w += stride) {
      const __m256 x = _mm256_set1_ps(in[j]);
      a0 = _mm256_add_ps(a0, _mm256_mul_ps(widen8(w), x));
      a1 = _mm256_add_ps(a1, _mm256_mul_ps(widen8(w + 8), x));
      a2 = _mm256_add_ps(a2, _mm256_mul_ps(widen8(w + 16), x));
      a3 = _mm256_add_ps(a3, _mm256_mul_ps(widen8(w + 24), x));
    }
    _mm256_storeu_ps(acc + i, a0);
    _mm256_storeu_ps(acc + i + 8, a1);
    _mm256_storeu_ps(acc + i + 16, a2);
    _mm256_storeu_ps(acc + i + 24, a3);
  }
  for (; i + 8 <= cols; i += 8) {
    __m256 a = _mm256_loadu_ps(acc + i);
    const std::int8_t* w = weights + i;
    for (std::size_t j = 0; j < rows; ++j, w += stride) {
      a = _mm256_add_ps(a, _mm256_mul_ps(widen8(w), _mm256_set1_ps(in[j])));
    }
    _mm256_storeu_ps(acc + i, a);
  }
  // Up to seven columns remain, too few for widen8, which would read past them. The stride stays
  // the same because the shifted rows are still that far apart.
  if (i < cols) generic::accumulate_rows(acc + i, weights + i, stride, cols - i, in, rows);
}

// Sixteen lanes a register, up to eight registers (128 outputs, two cache
// lines of each weight row) per pass over the rows, the last register of the
// last pass masked to the columns left: with several registers in a pass
// their sums do not wait on each other. Every lane does what the portable
// loop does for its output.
template <int kRegisters>
[[gnu::target("avx512f,avx512bw,avx512vl")]] inline void accumulate_pass_avx512(float* __restrict acc,
                                                                             const std::int8_t* __restrict weights,
                                                                             std::size_t stride,
                                                                             const float* __restrict in,
                                                                             std::size_t rows,
                                                                             __mmask16 last) noexcept {
  // Only the last register may be partial. Masked loads do not touch the lanes switched off, so
  // neither acc nor the weights are read past the last column, and the masked store below leaves
  // the memory there as it was.
  const auto mask = [last](int r) { return r + 1 == kRegisters ? last : static_cast<__mmask16>(0xFFFF); };
  __m512 a[kRegisters];
  for (int r = 0; r < kRegisters; ++r) a[r] = _mm512_maskz_loadu_ps(mask(r), acc + 16 * r);
  const std::int8_t* w = weights;
  for (std::size_t j = 0; j < rows; ++j, w += stride) {
    const __m512 x = _mm512_set1_ps(in[j]);
    for (int r = 0; r < kRegisters; ++r) {
      const __m512 wv = _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(_mm_maskz_loadu_epi8(mask(r), w + 16 * r)));
      a[r] = _mm512_add_ps(a[r], _mm512_mul_ps(wv, x));
    }
  }
  for (int r = 0; r < kRegisters; ++r) _mm512_mask_storeu_ps(acc + 16 * r, mask(r), a[r]);
}

[[gnu::target("avx512f,avx512bw,avx512vl")]] void accumulate_rows_avx512(float* __restrict acc,
                                                                      const std::int8_t* __restrict weights,
                                                                      std::size_t stride, std::size_t cols,
                                                                      const float* __restrict in,
                                                                      std::size_t rows) noexcept {
  for (std::size_t i = 0; i < cols;) {
    const std::size_t left = cols - i;
    // With 200 columns the first pass takes eight full registers; 72 are left, so the second takes
    // (72 + 15) / 16 = 5, with 72 - 64 = 8 lanes in the last and a mask of 0xFF. The loop
    // condition keeps left above zero, so registers is at least 1.
    const std::size_t registers = std::min<std::size_t>(8, (left + 15) / 16);
    const std::size_t lanes = std::min<std::size_t>(16, left - 16 * (registers - 1));
    const auto last = static_cast<__mmask16>(lanes == 16 ? 0xFFFFu : (1u << lanes) - 1u);
    float* a = acc + i;
    const std::int8_t* w = weights + i;
    switch (registers) {
      case 8: accumulate_pass_avx512<8>(a, w, stride, in, rows, last); break;
      case 7: accumulate_pass_avx512<7>(a, w, stride, in, rows, last); break;
      case 6: accumulate_pass_avx512<6>(a, w, stride, in, rows, last); break;
      case 5: accumulate_pass_avx512<5>(a, w, stride, in, rows, last); break;
      case 4: accumulate_pass_avx512<4>(a, w, stride, in, rows, last); break;
      case 3: accumulate_pass_avx512<3>(a, w, stride, in, rows, last); break;
      case 2: accumulate_pass_avx512<2>(a, w, stride, in, rows, last); break;
      default: accumulate_pass_avx512<1>(a, w, stride, in, rows, last); break;
    }
    i += std::min<std::size_t>(left, 128);
  }
}

// Vectorises over the lags, not over the products of one lag: every lane belongs to one output and
// adds its products in the order of j. A block reads no further in y than its highest lag needs.
[[gnu::target("avx2")]] void cross_correlate_avx2(const float* __restrict x, std::size_t length,
                                                  const float* __restrict y, float* __restrict out,
                                                  std::size_t lags) noexcept {
  std::size_t t = 0;
  // 32 lags in four registers: one broadcast input sample against 32
  // consecutive past samples.
  for (; t + 32 <= lags; t += 32) {
    __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps(), s2 = _mm256_setzero_ps(), s3 = _mm256_setzero_ps();
    for (std::size_t j = 0; j < length; ++j) {
      const __m256 xj = _mm256_set1_ps(x[j]);
      const float* p = y + t + j;
      s0 = _mm256_add_ps(s0, _mm256_mul_ps(xj, _mm256_loadu_ps(p)));
      s1 = _mm256_add_ps(s1, _mm256_mul_ps(xj, _mm256_loadu_ps(p + 8)));
      s2 = _mm256_add_ps(s2, _mm256_mul_ps(xj, _mm256_loadu_ps(p + 16)));
      s3 = _mm256_add_ps(s3, _mm256_mul_ps(xj, _mm256_loadu_ps(p + 24)));
    }
    _mm256_storeu_ps(out + t, s0);
    _mm256_storeu_ps(out + t + 8, s1);
    _mm256_storeu_ps(out + t + 16, s2);
    _mm256_storeu_ps(out + t + 24, s3);
  }
  for (; t + 8 <= lags; t += 8) {
    __m256 s = _mm256_setzero_ps();
    for (std::size_t j = 0; j < length; ++j) {
      s = _mm256_add_ps(s, _mm256_mul_ps(_mm256_set1_ps(x[j]), _mm256_loadu_ps(y + t + j)));
    }
    _mm256_storeu_ps(out + t, s);
  }
  // For 147 lags, four blocks of 32 reach 128, two blocks of eight reach 144, and the last three
  // are done here.
  if (t < lags) generic::cross_correlate(x, length, y + t, out + t, lags - t);
}

// Adds the products into sixteen lanes, so its rounding differs from the four partial sums of the
// portable form.
[[gnu::target("avx2")]] float dot_product_avx2(const float* __restrict x, const float* __restrict y,
                                               std::size_t n) noexcept {
  __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
  std::size_t j = 0;
  for (; j + 16 <= n; j += 16) {
    s0 = _mm256_add_ps(s0, _mm256_mul_ps(_mm256_loadu_ps(x + j), _mm256_loadu_ps(y + j)));
    s1 = _mm256_add_ps(s1, _mm256_mul_ps(_mm256_loadu_ps(x + j + 8), _mm256_loadu_ps(y + j + 8)));
  }
  const __m256 s = _mm256_add_ps(s0, s1);
  const __m128 half = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
  const __m128 quarter = _mm_add_ps(half, _mm_movehl_ps(half, half));
  float sum = _mm_cvtss_f32(_mm_add_ss(quarter, _mm_shuffle_ps(quarter, quarter, 1)));
  for (; j < n; ++j) sum += x[j] * y[j];
  return sum;
}

// tanh_approx on eight lanes, operation for operation.
[[gnu::target("avx2")]] inline __m256 tanh_approx8(__m256 x) {
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 sign_bit = _mm256_set1_ps(-0.0f);
  const __m256 a = _mm256_andnot_ps(sign_bit, x);
  // Rounds to the nearest table step of 0.04: for a = 0.5, 25 * 0.5 + 0.5 = 13 picks entry 13, and
  // d below becomes 0.5 - 0.52 = -0.02.
  __m256i index = _mm256_cvttps_epi32(_mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(25.0f), a), _mm256_set1_ps(0.5f)));
  // Lanes that saturate below may hold any index; keep the gather in the table.
  index = _mm256_min_epi32(_mm256_max_epi32(index, _mm256_setzero_si256()), _mm256_set1_epi32(200));
  const __m256 d = _mm256_sub_ps(a, _mm256_mul_ps(_mm256_set1_ps(0.04f), _mm256_cvtepi32_ps(index)));
  const __m256 y = _mm256_i32gather_ps(kTanhTable.data(), index, 4);
  // The derivative of tanh is 1 - y * y; the next line adds the first two Taylor terms in d to the
  // table entry.
  const __m256 slope = _mm256_mul_ps(d, _mm256_sub_ps(one, _mm256_mul_ps(y, y)));
  __m256 r = _mm256_add_ps(y, _mm256_mul_ps(slope, _mm256_sub_ps(one, _mm256_mul_ps(y, d))));
  r = _mm256_xor_ps(r, _mm256_and_ps(_mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_LT_OQ), sign_bit));
  // This comparison is true for NaN as well, so a NaN lane holds -1 until the last blend replaces
  // it.
  r = _mm256_blendv_ps(r, _mm256_set1_ps(-1.0f), _mm256_cmp_ps(x, _mm256_set1_ps(-8.0f), _CMP_NGT_UQ));
  // Last, so that NaN gives 1 as in the scalar form.
  return _mm256_blendv_ps(r, one, _mm256_cmp_ps(x, _mm256_set1_ps(8.0f), _CMP_NLT_UQ));
}

[[gnu::target("avx2")]] void activate_scaled_avx2(Activation activation, float scale, float* values,
                                                  std::size_t n) noexcept {
  const __m256 s = _mm256_set1_ps(scale);
  const __m256 half = _mm256_set1_ps(0.5f);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 x = _mm256_mul_ps(_mm256_loadu_ps(values + i), s);
    __m256 y;
    switch (activation) {
      case Activation::Tanh:
        y = tanh_approx8(x);
        break;
      case Activation::Sigmoid:
        // tanh_approx8 saturates exactly where sigmoid_approx does: 0.5 ± 0.5.
        y = _mm256_add_ps(half, _mm256_mul_ps(half, tanh_approx8(_mm256_mul_ps(half, x))));
        break;
      case Activation::RectifiedLinear:
      default:
        // The comparison is false for NaN, negatives and both zeros, and the mask then leaves +0.
        y = _mm256_and_ps(x, _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_GT_OQ));
        break;
    }
    _mm256_storeu_ps(values + i, y);
  }
  // The portable form scales as well as activates, so it must get values not yet touched; when n
  // is a multiple of eight it does nothing.
  generic::activate_scaled(activation, scale, values + i, n - i);
}

// Asked once, when the program starts.
const bool kAvx2 = [] {
  // A call from another static initialiser that runs before this one sees false and takes the
  // portable form.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
// All three features are needed: the kernel is compiled for them together, and its masked byte
// load belongs to BW and VL.
const bool kAvx512 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
}();

}  // namespace

bool have_avx2() noexcept { return kAvx2; }
bool have_avx512() noexcept { return kAvx512; }

void accumulate_rows(float* acc, const std::int8_t* weights, std::size_t stride, std::size_t cols, const float* in,
                     std::size_t rows) noexcept {
  if (kAvx512) return accumulate_rows_avx512(acc, weights, stride, cols, in, rows);
  if (kAvx2) return accumulate_rows_avx2(acc, weights, stride, cols, in, rows);
  generic::accumulate_rows(acc, weights, stride, cols, in, rows);
}

namespace avx2 {
// Makes no check of the processor; without AVX2 the program would stop on an illegal instruction.
void accumulate_rows(float* acc, const std::int8_t* weights, std::size_t stride, std::size_t cols, const float* in,
                     std::size_t rows) noexcept {
  accumulate_rows_avx2(acc, weights, stride, cols, in, rows);
}
}  // namespace avx2

void cross_correlate(const float* x, std::size_t length, const float* y, float* out, std::size_t lags) noexcept {
  if (kAvx2) return cross_correlate_avx2(x, length, y, out, lags);
  generic::cross_correlate(x, length, y, out, lags);
}

// The two forms sum in different orders, so the last bits may depend on the processor.
float dot_product(const float* x, const float* y, std::size_t n) noexcept {
  return kAvx2 ? dot_product_avx2(x, y, n) : generic::dot_product(x, y, n);
}

void activate_scaled(Activation activation, float scale, float* values, std::size_t n) noexcept {
  if (kAvx2) return activate_scaled_avx2(activation, scale, values, n);
  generic::activate_scaled(activation, scale, values, n);
}

}  // namespace orvena::rnnoise::kernels
