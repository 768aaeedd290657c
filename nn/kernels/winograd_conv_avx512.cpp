// The Winograd convolution (winograd_conv.h); this file alone is built for
// AVX-512 and is called only where the processor has it.
#include <immintrin.h>

#include <algorithm>

#include "nn/kernels/avx512_traits.h"
#include "nn/kernels/direct_conv_tiles.h"
#include "nn/kernels/winograd_conv.h"
#include "nn/kernels/winograd_layout.h"

namespace orvena::nn::kernels {
namespace {

using detail::Avx512;
using detail::kWinogradBlock;
using detail::kWinogradTiles;

static_assert(kWinogradBlock == 2 * Avx512::kWidth && kWinogradTiles == Avx512::kMaxPositions);

// The lanes of the 32 floats from column `first` on that lie inside a row
// of `width` columns: the rest read as the zero padding around it.
struct RowWindow {
  __mmask16 low, high;
};

inline RowWindow row_window(std::int64_t first, std::int64_t width) noexcept {
  const std::int64_t begin = std::clamp<std::int64_t>(-first, 0, 32);
  const std::int64_t end = std::clamp<std::int64_t>(width - first, begin, 32);
  const std::uint64_t lanes = ((std::uint64_t{1} << end) - 1) & ~((std::uint64_t{1} << begin) - 1);
  return {static_cast<__mmask16>(lanes), static_cast<__mmask16>(lanes >> 16)};
}

// Lanes 2k of the 32 floats from p on (those outside `window` zero): column
// 2k + j of 16 tiles when p is an input row at column 2·(first tile) − 1 + j.
inline __m512 even_lanes(const float* p, RowWindow window) noexcept {
  const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  return _mm512_permutex2var_ps(_mm512_maskz_loadu_ps(window.low, p), even,
                                _mm512_maskz_loadu_ps(window.high, p + 16));
}

// V = Bᵀ d B for the 4 × 4 input patches of 16 neighbouring tiles of one
// tile row of one channel, read in place: `rows` holds the patch rows' input
// rows at the first tile's first column (2·tile − 1), `inside` whether each
// row lies in the input (the others are the zero padding), and the columns
// outside 0 … width − 1 read as zeros. Point p is written at
// v + p · point_stride. Bᵀ = [1 0 −1 0; 0 1 1 0; 0 −1 1 0; 0 1 0 −1].
void transform_input(const float* const rows[4], const bool inside[4], std::int64_t first, std::int64_t width,
                     float* v, std::int64_t point_stride) noexcept {
  __m512 e[4][4];
  __m512 d[4][4];
  for (int j = 0; j < 4; ++j) {
    const RowWindow window = row_window(first + j, width);
    for (int i = 0; i < 4; ++i) d[i][j] = inside[i] ? even_lanes(rows[i] + j, window) : _mm512_setzero_ps();
  }
  for (int j = 0; j < 4; ++j) {
    e[0][j] = _mm512_sub_ps(d[0][j], d[2][j]);
    e[1][j] = _mm512_add_ps(d[1][j], d[2][j]);
    e[2][j] = _mm512_sub_ps(d[2][j], d[1][j]);
    e[3][j] = _mm512_sub_ps(d[1][j], d[3][j]);
  }
  for (int i = 0; i < 4; ++i) {
    _mm512_storeu_ps(v + (i * 4 + 0) * point_stride, _mm512_sub_ps(e[i][0], e[i][2]));
    _mm512_storeu_ps(v + (i * 4 + 1) * point_stride, _mm512_add_ps(e[i][1], e[i][2]));
    _mm512_storeu_ps(v + (i * 4 + 2) * point_stride, _mm512_sub_ps(e[i][2], e[i][1]));
    _mm512_storeu_ps(v + (i * 4 + 3) * point_stride, _mm512_sub_ps(e[i][1], e[i][3]));
  }
}

// Y = Aᵀ M A for `tiles` tiles whose 16 products (32 output channels each)
// sit at products + p · point + tile · 32; the 2 × 2 outputs go to
// out[row][2 · tile + column][32]. Aᵀ = [1 1 1 0; 0 1 −1 −1].
void transform_output(const float* products, std::int64_t point, std::int64_t tiles, float* out) noexcept {
  constexpr std::int64_t row = 2 * kWinogradTiles * kWinogradBlock;
  for (std::int64_t k = 0; k < tiles; ++k) {
    for (std::int64_t half = 0; half < kWinogradBlock; half += 16) {
      const float* m = products + k * kWinogradBlock + half;
      __m512 f[2][4];
      for (int j = 0; j < 4; ++j) {
        const __m512 m0 = _mm512_loadu_ps(m + j * point), m1 = _mm512_loadu_ps(m + (4 + j) * point);
        const __m512 m2 = _mm512_loadu_ps(m + (8 + j) * point), m3 = _mm512_loadu_ps(m + (12 + j) * point);
        f[0][j] = _mm512_add_ps(_mm512_add_ps(m0, m1), m2);
        f[1][j] = _mm512_sub_ps(_mm512_sub_ps(m1, m2), m3);
      }
      float* o = out + 2 * k * kWinogradBlock + half;
      for (int i = 0; i < 2; ++i) {
        _mm512_storeu_ps(o + i * row, _mm512_add_ps(_mm512_add_ps(f[i][0], f[i][1]), f[i][2]));
        _mm512_storeu_ps(o + i * row + kWinogradBlock, _mm512_sub_ps(_mm512_sub_ps(f[i][1], f[i][2]), f[i][3]));
      }
    }
  }
}

// One band's input transform: V[16 points][channels][tiles] from the tile
// rows ty0 … ty0 + rows − 1, read from the input in place (the padding
// masked in). In order of channel, then row: the 16 tiles that each
// transform writes past a row's end are rewritten by the next row's (or
// channel's).
void transform_band(const float* x, std::int64_t c, std::int64_t h, std::int64_t w, const detail::WinogradLayout& l,
                    std::int64_t ty0, std::int64_t rows, float* band) noexcept {
  for (std::int64_t ch = 0; ch < c; ++ch) {
    for (std::int64_t r = 0; r < rows; ++r) {
      const float* patch[4];
      bool inside[4];
      for (std::int64_t i = 0; i < 4; ++i) {
        const std::int64_t row = 2 * (ty0 + r) - 1 + i;
        inside[i] = row >= 0 && row < h;
        // A row outside is never read: any row of the plane stands for it.
        patch[i] = x + (ch * h + (inside[i] ? row : 0)) * w;
      }
      float* v = band + ch * l.channel_stride + r * l.tiles_x;
      for (std::int64_t tx = 0; tx < l.tiles_x; tx += 16) {
        const float* at[4] = {patch[0] + 2 * tx - 1, patch[1] + 2 * tx - 1, patch[2] + 2 * tx - 1,
                              patch[3] + 2 * tx - 1};
        transform_input(at, inside, 2 * tx - 1, w, v + tx, l.point_stride);
      }
    }
  }
}

// The band's tiles in groups of at most kWinogradTiles, of nearly equal sizes.
struct Groups {
  std::int64_t tiles, count;
  std::int64_t size(std::int64_t g) const { return tiles / count + (g < tiles % count ? 1 : 0); }
};

// Input channels ahead whose transformed tiles a register tile fetches as it
// goes: the band is read a channel plane apart, a pattern the hardware does
// not fetch ahead (measured on the ResNet34 shape: about 3 % faster than
// none, the same as 16).
constexpr std::int64_t kWinogradAhead = 8;

// The 16 products of one block of 32 output channels (weights u) with all
// the band's tiles, point by point: a point's weights (c × 32 floats) are
// read once per band. `next_block`: whether another block follows.
void multiply_band(const float* u, const float* band, std::int64_t c, const detail::WinogradLayout& l,
                   const Groups& groups, bool next_block, float* products) noexcept {
  static constexpr std::array<detail::DirectConvTileFn, Avx512::kMaxPositions> kTiles =
      detail::direct_conv_tiles_of<Avx512, 1>(std::make_index_sequence<Avx512::kMaxPositions>());
  detail::DirectConvTile t{};
  t.channels = c;
  t.plane = l.channel_stride;
  t.in_width = l.channel_stride;
  t.stride_y = t.dilation_y = t.dilation_x = t.kh = t.kw = 1;
  t.first_pass = true;  // no bias: the sums start at zero
  t.last_pass = false;  // the sums are left in the tile's own layout
  t.x_ahead = kWinogradAhead;
  // The next point's weights (after the last point, the next block's first)
  // are fetched into the second-level cache while this point's products
  // run, two lines per input channel of the first group: the weights of
  // the deep layers (4 MiB) come from memory once per band, and a point's
  // first reads would otherwise wait on it.
  kernels::WeightPrefetch ahead;
  t.prefetch = &ahead;
  for (std::int64_t p = 0; p < 16; ++p) {
    t.weights = u + p * c * kWinogradBlock;
    t.x = band + p * l.point_stride;
    const std::array<kernels::WeightPrefetch::Range, 1> next{
        {{u + (p + 1) * c * kWinogradBlock, static_cast<std::size_t>(c * kWinogradBlock) * sizeof(float)}}};
    if (p + 1 < 16 || next_block) {
      ahead.start(next);
    } else {
      ahead.stop();
    }
    float* point = products + p * l.channel_stride * kWinogradBlock;
    for (std::int64_t g = 0, t0 = 0; g < groups.count; t0 += groups.size(g++)) {
      kTiles[static_cast<std::size_t>(groups.size(g) - 1)](t, 0, t0, point + t0 * kWinogradBlock);
    }
  }
}

// Where the outputs of one block of output channels go.
struct OutputBlock {
  float* y;               // the block's first plane
  const float* residual;  // or null
  const float* bias;      // or null
  std::int64_t channels, h, w;
  bool relu;
};

// Fetches the lines that the tiles from `first` on will write (and add): one
// row segment per output channel and row, a plane apart, which the hardware
// does not fetch ahead.
void prefetch_outputs(const OutputBlock& out, const detail::WinogradLayout& l, std::int64_t ty0,
                      std::int64_t first) noexcept {
  const std::int64_t ty = ty0 + first / l.tiles_x, tx = first % l.tiles_x;
  for (std::int64_t oyr = 0; oyr < 2 && 2 * ty + oyr < out.h; ++oyr) {
    const std::int64_t at = (2 * ty + oyr) * out.w + 2 * tx;
    for (std::int64_t ch = 0; ch < out.channels; ++ch) {
      __builtin_prefetch(out.y + ch * out.h * out.w + at, 1);
      __builtin_prefetch(out.y + ch * out.h * out.w + at + 16, 1);
      if (out.residual) {
        __builtin_prefetch(out.residual + ch * out.h * out.w + at);
        __builtin_prefetch(out.residual + ch * out.h * out.w + at + 16);
      }
    }
  }
}

// Turns 16 rows of 16 floats into their 16 columns, in registers.
inline void transpose16(__m512 r[16]) noexcept {
  __m512 t[16];
  for (int i = 0; i < 16; i += 2) {
    t[i] = _mm512_unpacklo_ps(r[i], r[i + 1]);
    t[i + 1] = _mm512_unpackhi_ps(r[i], r[i + 1]);
  }
  for (int i = 0; i < 16; i += 4) {
    const __m512d a = _mm512_castps_pd(t[i]), b = _mm512_castps_pd(t[i + 1]);
    const __m512d c = _mm512_castps_pd(t[i + 2]), d = _mm512_castps_pd(t[i + 3]);
    r[i] = _mm512_castpd_ps(_mm512_unpacklo_pd(a, c));
    r[i + 1] = _mm512_castpd_ps(_mm512_unpackhi_pd(a, c));
    r[i + 2] = _mm512_castpd_ps(_mm512_unpacklo_pd(b, d));
    r[i + 3] = _mm512_castpd_ps(_mm512_unpackhi_pd(b, d));
  }
  for (int i = 0; i < 4; ++i) {
    t[i] = _mm512_shuffle_f32x4(r[i], r[i + 4], 0x88);
    t[i + 4] = _mm512_shuffle_f32x4(r[i], r[i + 4], 0xdd);
    t[i + 8] = _mm512_shuffle_f32x4(r[i + 8], r[i + 12], 0x88);
    t[i + 12] = _mm512_shuffle_f32x4(r[i + 8], r[i + 12], 0xdd);
  }
  for (int i = 0; i < 8; ++i) {
    r[i] = _mm512_shuffle_f32x4(t[i], t[i + 8], 0x88);
    r[i + 8] = _mm512_shuffle_f32x4(t[i], t[i + 8], 0xdd);
  }
}

// Writes the transformed outputs of the band's tiles t0 … t0 + n − 1
// (outputs[row][2 · tile + column][32]): channel-major, 16 positions × 16
// channels at a time turned in registers into one segment per output
// channel, with the bias, residual and ReLU.
void write_outputs(const float* outputs, const OutputBlock& out, const detail::WinogradLayout& l, std::int64_t ty0,
                   std::int64_t t0, std::int64_t n) noexcept {
  const std::int64_t plane = out.h * out.w;
  for (std::int64_t k = 0; k < n;) {
    const std::int64_t ty = ty0 + (t0 + k) / l.tiles_x, tx = (t0 + k) % l.tiles_x;
    const std::int64_t segment = std::min(n - k, l.tiles_x - tx);
    const std::int64_t ox = 2 * tx, count = std::min(2 * segment, out.w - ox);
    for (std::int64_t oyr = 0; oyr < 2 && 2 * ty + oyr < out.h; ++oyr) {
      const std::int64_t at = (2 * ty + oyr) * out.w + ox;
      const float* row = outputs + (oyr * 2 * kWinogradTiles + 2 * k) * kWinogradBlock;
      for (std::int64_t first = 0; first < count; first += 16) {
        const std::int64_t positions = std::min<std::int64_t>(count - first, 16);
        const __mmask16 mask = Avx512::first_lanes(positions);
        for (std::int64_t half = 0; half < out.channels; half += 16) {
          __m512 v[16];
#pragma GCC unroll 16
          for (int q = 0; q < 16; ++q) {
            v[q] = q < positions ? _mm512_loadu_ps(row + (first + q) * kWinogradBlock + half) : _mm512_setzero_ps();
          }
          transpose16(v);
          const std::int64_t channels = std::min<std::int64_t>(out.channels - half, 16);
#pragma GCC unroll 16
          for (int j = 0; j < 16; ++j) {
            if (j >= channels) break;
            const std::int64_t ch = half + j;
            __m512 r = v[j];
            if (out.bias) r = _mm512_add_ps(r, _mm512_set1_ps(out.bias[ch]));
            const std::int64_t place = ch * plane + at + first;
            if (out.residual) r = _mm512_add_ps(r, _mm512_maskz_loadu_ps(mask, out.residual + place));
            if (out.relu) r = _mm512_max_ps(r, _mm512_setzero_ps());
            _mm512_mask_storeu_ps(out.y + place, mask, r);
          }
        }
      }
    }
    k += segment;
  }
}

}  // namespace

void winograd_conv(const WinogradWeights& weights, std::int64_t h, std::int64_t w, const float* x, float* y,
                   const DirectConvEpilogue& e, float* scratch) noexcept {
  const std::int64_t c = weights.channels(), m = weights.outputs();
  const detail::WinogradLayout l = detail::winograd_layout(c, h, w);
  float* band = scratch;
  float* products = band + l.band_floats;
  float* outputs = products + l.products_floats;
  for (std::int64_t ty0 = 0; ty0 < l.tiles_y; ty0 += l.band_rows) {
    const std::int64_t rows = std::min(l.band_rows, l.tiles_y - ty0);
    transform_band(x, c, h, w, l, ty0, rows, band);
    const std::int64_t tiles = rows * l.tiles_x;
    const Groups groups{tiles, (tiles + kWinogradTiles - 1) / kWinogradTiles};
    for (std::int64_t o = 0; o < m; o += kWinogradBlock) {
      multiply_band(weights.blocks() + (o / kWinogradBlock) * 16 * c * kWinogradBlock, band, c, l, groups,
                    o + kWinogradBlock < m, products);
      const OutputBlock out{y + o * h * w, e.residual ? e.residual + o * h * w : nullptr, e.bias ? e.bias + o : nullptr,
                            std::min(kWinogradBlock, m - o), h, w, e.relu};
      for (std::int64_t g = 0, t0 = 0; g < groups.count; t0 += groups.size(g++)) {
        const std::int64_t n = groups.size(g);
        if (g + 1 < groups.count) prefetch_outputs(out, l, ty0, t0 + n);
        transform_output(products + t0 * kWinogradBlock, l.channel_stride * kWinogradBlock, n, outputs);
        write_outputs(outputs, out, l, ty0, t0, n);
      }
    }
  }
}

}  // namespace orvena::nn::kernels
