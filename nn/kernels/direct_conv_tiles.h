// The loop nest of the direct convolution (direct_conv.h), written once for
// a vector type given by `V` (AVX2 or AVX-512; each is instantiated in the
// files built for it: the AVX2 traits in direct_conv.cpp, the AVX-512 ones
// in avx512_traits.h). The Winograd convolution runs its matrix products on
// the same tile.
//
// A tile is one output row segment of P ≤ V::kMaxPositions positions × one
// block of two vectors of output channels: 2·P accumulators in registers.
// Per input channel and tap it loads the block's two weight vectors once and
// broadcasts P input values, each into two FMAs. The input channels are
// taken in passes of kChannelPass, so that a pass's weights (16 channels ×
// taps × 32 outputs: 18 KiB for 3 × 3) and the tile's input rows stay in the
// first-level cache; between passes the sums wait in the scratch in the
// tile's own layout (measured on the ResNet34 shape: passes of 16 channels
// 5 % faster than 32, 7 % faster than 64, 3 % faster than 8).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "nn/kernels/direct_conv.h"

namespace orvena::nn::kernels::detail {

inline constexpr std::int64_t kChannelPass = 16;  // for 3 × 3 kernels; more for fewer taps

// Input channels per pass: a pass's weights stay near 16 × 9 taps' worth.
constexpr std::int64_t channel_pass(std::int64_t taps) { return std::max<std::int64_t>(kChannelPass * 9 / taps, 1); }

// Everything a tile needs but its place.
struct DirectConvTile {
  const float* weights;  // the block's packed weights from the pass's first channel on
  const float* x;        // the pass's first input plane
  std::int64_t channels;  // in the pass
  std::int64_t plane, in_width;
  std::int64_t stride_y, dilation_y, dilation_x, kh, kw;
  bool first_pass, last_pass;
  const float* bias;      // the block's, or null
  float* y;               // the block's first output plane
  const float* residual;  // the block's first residual plane, or null
  std::int64_t out_plane, out_width;
  std::int64_t valid;     // output channels of the block that exist
  bool relu;
  WeightPrefetch* prefetch;  // advanced two lines per input channel and tap, or null
  std::int64_t x_ahead;      // input planes ahead whose row segment is fetched per channel, or 0
};

template <class V, int kPositions, int kStride>
void direct_conv_tile(const DirectConvTile& t, std::int64_t oy, std::int64_t ox, float* partial) noexcept {
  constexpr std::int64_t w = V::kWidth;
  typename V::Reg a[kPositions], b[kPositions];
  if (t.first_pass) {
    const typename V::Reg b0 = t.bias ? V::load_first(t.bias, t.valid) : V::zero();
    const typename V::Reg b1 = t.bias ? V::load_first(t.bias + w, t.valid - w) : V::zero();
#pragma GCC unroll 16
    for (int n = 0; n < kPositions; ++n) {
      a[n] = b0;
      b[n] = b1;
    }
  } else {
#pragma GCC unroll 16
    for (int n = 0; n < kPositions; ++n) {
      a[n] = V::loadu(partial + n * 2 * w);
      b[n] = V::loadu(partial + n * 2 * w + w);
    }
  }
  const float* wp = t.weights;
  const std::int64_t at = oy * t.out_width + ox;
  for (std::int64_t c = 0; c < t.channels; ++c) {
    // The lines the output pass will write (and add), fetched while the
    // products run, spread over the channels: one output row segment per
    // channel, a plane apart, is a pattern the hardware does not prefetch
    // in time.
    for (std::int64_t o = c; t.last_pass && o < t.valid; o += t.channels) {
      float* out = t.y + o * t.out_plane + at;
      __builtin_prefetch(out, 1);
      __builtin_prefetch(out + kPositions - 1, 1);
      if (t.residual) {
        __builtin_prefetch(t.residual + o * t.out_plane + at);
        __builtin_prefetch(t.residual + o * t.out_plane + at + kPositions - 1);
      }
    }
    if (t.prefetch) t.prefetch->step(static_cast<int>(2 * t.kh * t.kw));
    const float* plane = t.x + c * t.plane;
    if (t.x_ahead) {
      const float* ahead = plane + t.x_ahead * t.plane + oy * t.stride_y * t.in_width + ox * kStride;
      __builtin_prefetch(ahead);
      __builtin_prefetch(ahead + (kPositions - 1) * kStride);
    }
    for (std::int64_t ky = 0; ky < t.kh; ++ky) {
      const float* row = plane + (oy * t.stride_y + ky * t.dilation_y) * t.in_width + ox * kStride;
      for (std::int64_t kx = 0; kx < t.kw; ++kx, wp += 2 * w, row += t.dilation_x) {
        const typename V::Reg w0 = V::load(wp), w1 = V::load(wp + w);
#pragma GCC unroll 16
        for (int n = 0; n < kPositions; ++n) {
          const typename V::Reg v = V::broadcast(row + n * kStride);
          a[n] = V::fmadd(w0, v, a[n]);
          b[n] = V::fmadd(w1, v, b[n]);
        }
      }
    }
  }
  if (!t.last_pass) {
#pragma GCC unroll 16
    for (int n = 0; n < kPositions; ++n) {
      V::storeu(partial + n * 2 * w, a[n]);
      V::storeu(partial + n * 2 * w + w, b[n]);
    }
    return;
  }
  // Position-major in registers, channel-major in the output: through a
  // small table, one gathered row of positions per output channel.
  alignas(64) float tile[kPositions * 2 * w];
#pragma GCC unroll 16
  for (int n = 0; n < kPositions; ++n) {
    V::store(tile + n * 2 * w, a[n]);
    V::store(tile + n * 2 * w + w, b[n]);
  }
  for (std::int64_t o = 0; o < t.valid; ++o) {
    typename V::Reg v = V::gather_positions(tile + o, 2 * w, kPositions);
    if (t.residual) v = V::add(v, V::load_first(t.residual + o * t.out_plane + at, kPositions));
    if (t.relu) v = V::max(v, V::zero());
    V::store_first(t.y + o * t.out_plane + at, v, kPositions);
  }
}

using DirectConvTileFn = void (*)(const DirectConvTile&, std::int64_t, std::int64_t, float*) noexcept;

template <class V, int kStride, std::size_t... P>
constexpr std::array<DirectConvTileFn, V::kMaxPositions> direct_conv_tiles_of(std::index_sequence<P...>) {
  return {&direct_conv_tile<V, static_cast<int>(P) + 1, kStride>...};
}

template <class V>
void direct_conv_tiles(const DirectConvWeights& wt, const DirectConvGeometry& g, const float* x, float* y,
                       const DirectConvEpilogue& e, float* scratch, WeightPrefetch* prefetch) noexcept {
  constexpr std::int64_t block = 2 * V::kWidth;
  constexpr std::int64_t most = V::kMaxPositions;
  static constexpr std::array<DirectConvTileFn, most> kStride1 =
      direct_conv_tiles_of<V, 1>(std::make_index_sequence<most>());
  static constexpr std::array<DirectConvTileFn, most> kStride2 =
      direct_conv_tiles_of<V, 2>(std::make_index_sequence<most>());
  const auto& tiles = g.stride_x == 1 ? kStride1 : kStride2;
  const std::int64_t m = wt.outputs(), c = wt.channels(), taps = wt.kernel_height() * wt.kernel_width();
  const std::int64_t tiles_x = (g.out_width + most - 1) / most;
  const std::int64_t out_plane = g.out_height * g.out_width;
  DirectConvTile t{};
  t.plane = g.in_height * g.in_width;
  t.in_width = g.in_width;
  t.stride_y = g.stride_y;
  t.dilation_y = g.dilation_y;
  t.dilation_x = g.dilation_x;
  t.kh = wt.kernel_height();
  t.kw = wt.kernel_width();
  t.out_plane = out_plane;
  t.out_width = g.out_width;
  t.relu = e.relu;
  t.prefetch = prefetch;
  for (std::int64_t o = 0; o < m; o += block) {
    t.valid = std::min(block, m - o);
    t.bias = e.bias ? e.bias + o : nullptr;
    t.y = y + o * out_plane;
    t.residual = e.residual ? e.residual + o * out_plane : nullptr;
    const std::int64_t pass = channel_pass(taps);
    for (std::int64_t c0 = 0; c0 < c; c0 += pass) {
      t.channels = std::min(pass, c - c0);
      t.first_pass = c0 == 0;
      t.last_pass = c0 + t.channels == c;
      t.weights = wt.blocks() + (o * c + c0 * block) * taps;
      t.x = x + c0 * t.plane;
      for (std::int64_t oy = 0; oy < g.out_height; ++oy) {
        // Tiles of nearly equal widths: a narrow last tile would spend its
        // few FMAs per weight load and its whole epilogue on little work.
        for (std::int64_t tx = 0, ox = 0; tx < tiles_x; ++tx) {
          const std::int64_t width = g.out_width / tiles_x + (tx < g.out_width % tiles_x ? 1 : 0);
          tiles[static_cast<std::size_t>(width - 1)](t, oy, ox, scratch + (oy * tiles_x + tx) * most * block);
          ox += width;
        }
      }
    }
  }
}

inline std::size_t direct_conv_scratch_floats(std::int64_t block, std::int64_t most, std::int64_t channels,
                                              std::int64_t taps, const DirectConvGeometry& g) noexcept {
  if (channels <= channel_pass(taps)) return 0;
  return static_cast<std::size_t>(g.out_height * ((g.out_width + most - 1) / most) * most * block);
}

}  // namespace orvena::nn::kernels::detail
