/*
 * Packs convolution weights into blocks of output channels and runs the product with the kernel
 * that matches the packing. The weights carry their instruction set, and both the scratch size and
 * the choice of kernel follow from it. A caller packs once, sizes the scratch for the geometry,
 * then calls direct_conv as often as needed. The AVX2 traits and their instance of the shared loop
 * nest live here, beside a plain scalar version that takes unpacked weights.
 */
#include "nn/kernels/direct_conv.h"

#include <immintrin.h>

#include <algorithm>

#include "nn/kernels/direct_conv_tiles.h"

namespace orvena::nn::kernels {
namespace detail {
namespace {

struct Avx2 {
  using Reg = __m256;
  static constexpr std::int64_t kWidth = 8;
  static constexpr int kMaxPositions = kDirectConvPositionsAvx2;
  // Lane i is all ones when lanes > i. A block with 3 valid outputs asks for 3 lanes in its first
  // vector and 3 − 8 = −5 in its second; the clamp turns the latter into 0, an empty mask.
  static __m256i first_lanes(std::int64_t lanes) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(std::clamp<std::int64_t>(lanes, 0, kWidth))),
                              _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  }
  static Reg zero() { return _mm256_setzero_ps(); }
  // Needs a 32-byte boundary; the packed weights start on a 64-byte one and advance by whole
  // vectors.
  static Reg load(const float* p) { return _mm256_load_ps(p); }
  static Reg load_first(const float* p, std::int64_t lanes) { return _mm256_maskload_ps(p, first_lanes(lanes)); }
  static Reg loadu(const float* p) { return _mm256_loadu_ps(p); }
  static void store(float* p, Reg v) { _mm256_store_ps(p, v); }
  static void storeu(float* p, Reg v) { _mm256_storeu_ps(p, v); }
  static void store_first(float* p, Reg v, std::int64_t lanes) { _mm256_maskstore_ps(p, first_lanes(lanes), v); }
  // A load of its own that the compiler cannot merge with its neighbours'
  // (it would keep the overlapping scalars of neighbouring taps in
  // registers and spill the accumulators).
  static Reg broadcast(const float* p) {
    Reg v;
    __asm__("vbroadcastss %1, %0" : "=x"(v) : "m"(*p));
    return v;
  }
  static Reg fmadd(Reg a, Reg b, Reg c) { return _mm256_fmadd_ps(a, b, c); }
  static Reg add(Reg a, Reg b) { return _mm256_add_ps(a, b); }
  static Reg max(Reg a, Reg b) { return _mm256_max_ps(a, b); }
  // p[0], p[stride], … for `count` lanes.
  static Reg gather_positions(const float* p, std::int64_t stride, std::int64_t count) {
    const __m256i index = _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7),
                                             _mm256_set1_epi32(static_cast<int>(stride)));
    // The mask works by sign bit, so the all-ones lanes of first_lanes select what is read; the
    // others come out zero.
    return _mm256_mask_i32gather_ps(zero(), p, index, _mm256_castsi256_ps(first_lanes(count)), 4);
  }
};

}  // namespace

// Two vectors of output channels: 32 floats for AVX-512 and 16 for AVX2. The packing, the scratch
// size and the tile's weight stride all have to agree on this number.
std::int64_t direct_conv_block(Isa isa) noexcept { return isa == Isa::Avx512 ? 32 : 2 * Avx2::kWidth; }

void direct_conv_avx2(const DirectConvWeights& w, const DirectConvGeometry& g, const float* x, float* y,
                      const DirectConvEpilogue& epilogue, float* scratch, WeightPrefetch* prefetch) noexcept {
  direct_conv_tiles<Avx2>(w, g, x, y, epilogue, scratch, prefetch);
}

}  // namespace detail

DirectConvWeights::DirectConvWeights(const float* w, std::int64_t m, std::int64_t c, std::int64_t kh,
                                     std::int64_t kw, Isa isa)
    : m_(m), c_(c), kh_(kh), kw_(kw), isa_(isa) {
  const std::int64_t block = detail::direct_conv_block(isa);
  const std::int64_t blocks = (m + block - 1) / block;
  const std::int64_t taps = kh * kw;
  // The zero fill supplies the lanes past m: 19 outputs in blocks of 16 take two blocks, the
  // second with 13 zero lanes. The 16 extra floats leave room to move the start to a 64-byte
  // boundary.
  storage_.assign(static_cast<std::size_t>(blocks * c * taps * block) + 16, 0.0f);
  // Counted in floats: storage that begins 16 bytes past a boundary needs 48 more bytes, so align_
  // is 12. It is at most 15, within the slack.
  align_ = (64 - reinterpret_cast<std::uintptr_t>(storage_.data()) % 64) % 64 / sizeof(float);
  float* out = storage_.data() + align_;
  for (std::int64_t o = 0; o < m; ++o) {
    for (std::int64_t ch = 0; ch < c; ++ch) {
      for (std::int64_t t = 0; t < taps; ++t) {
        // The output's lane becomes the innermost index, so a tile reads the weights strictly
        // forward. With block 16, c = 5 and 9 taps, output 17, channel 1, tap 2 goes to ((1 · 5 +
        // 1) · 9 + 2) · 16 + 1 = 897.
        out[(((o / block) * c + ch) * taps + t) * block + o % block] = w[(o * c + ch) * taps + t];
      }
    }
  }
}

// Zero when all input channels fit in one pass, since then no partial sums have to wait between
// passes.
std::size_t direct_conv_scratch(const DirectConvWeights& w, const DirectConvGeometry& g) noexcept {
  const std::int64_t most =
      w.isa() == Isa::Avx512 ? detail::kDirectConvPositionsAvx512 : detail::kDirectConvPositionsAvx2;
  return detail::direct_conv_scratch_floats(detail::direct_conv_block(w.isa()), most, w.channels(),
                                            w.kernel_height() * w.kernel_width(), g);
}

// Takes the larger of the two because the instruction set is not known yet. For an output row of
// 17, AVX-512 needs 2 tiles · 14 · 32 = 896 floats and AVX2 needs 3 · 6 · 16 = 288.
std::size_t direct_conv_scratch_bound(std::int64_t channels, std::int64_t taps, const DirectConvGeometry& g) noexcept {
  return std::max(
      detail::direct_conv_scratch_floats(detail::direct_conv_block(Isa::Avx2), detail::kDirectConvPositionsAvx2,
                                         channels, taps, g),
      detail::direct_conv_scratch_floats(detail::direct_conv_block(Isa::Avx512), detail::kDirectConvPositionsAvx512,
                                         channels, taps, g));
}

void direct_conv(const DirectConvWeights& w, const DirectConvGeometry& g, const float* x, float* y,
                 const DirectConvEpilogue& epilogue, float* scratch, WeightPrefetch* prefetch) noexcept {
  // Follows the packing and not the processor: the block width is fixed in the weights' layout, so
  // the other kernel would read them wrongly.
  if (w.isa() == Isa::Avx512) {
    detail::direct_conv_avx512(w, g, x, y, epilogue, scratch, prefetch);
  } else {
    detail::direct_conv_avx2(w, g, x, y, epilogue, scratch, prefetch);
  }
}

void direct_conv_reference(const float* w, std::int64_t m, std::int64_t c, std::int64_t kh, std::int64_t kw,
                           const DirectConvGeometry& g, const float* x, float* y,
                           const DirectConvEpilogue& epilogue) noexcept {
  const std::int64_t out_plane = g.out_height * g.out_width;
  for (std::int64_t o = 0; o < m; ++o) {
    for (std::int64_t oy = 0; oy < g.out_height; ++oy) {
      for (std::int64_t ox = 0; ox < g.out_width; ++ox) {
        float sum = epilogue.bias ? epilogue.bias[o] : 0.0f;
        for (std::int64_t ch = 0; ch < c; ++ch) {
          for (std::int64_t ky = 0; ky < kh; ++ky) {
            for (std::int64_t kx = 0; kx < kw; ++kx) {
              // No bounds check is needed because the input already includes its padding. With
              // stride 2 and dilation 1, output row 3 and tap 2 read input row 8.
              const std::int64_t row = oy * g.stride_y + ky * g.dilation_y;
              const std::int64_t column = ox * g.stride_x + kx * g.dilation_x;
              sum += w[((o * c + ch) * kh + ky) * kw + kx] * x[(ch * g.in_height + row) * g.in_width + column];
            }
          }
        }
        const std::int64_t at = o * out_plane + oy * g.out_width + ox;
        if (epilogue.residual) sum += epilogue.residual[at];
        y[at] = epilogue.relu ? std::max(sum, 0.0f) : sum;
      }
    }
  }
}

}  // namespace orvena::nn::kernels
