// How the Winograd convolution (winograd_conv.h) lays out its scratch: the
// transformed input of a band of tile rows, [16 points][channels][tiles],
// the band's tiles one after the other (a band's tiles are taken as one
// list, so that narrow inputs still fill the register tiles and each point's
// weights are read once per band); the 16 products of the band's tiles,
// [16 points][tiles][32 output channels]; and one register tile's outputs.
#pragma once

#include <algorithm>
#include <cstdint>

namespace orvena::nn::kernels::detail {

inline constexpr std::int64_t kWinogradBlock = 32;  // output channels per register tile
inline constexpr std::int64_t kWinogradTiles = 14;  // tiles per register tile
// Transformed input and products of a band: 1.25 MiB, within the
// second-level cache.
inline constexpr std::int64_t kWinogradBandFloats = 320 * 1024;
// The input transform writes 16 tiles at a time, past a plane's last tile.
inline constexpr std::int64_t kWinogradSlack = 16;

struct WinogradLayout {
  std::int64_t tiles_y, tiles_x;
  std::int64_t band_rows;                     // tile rows per band
  std::int64_t channel_stride, point_stride;  // of the transformed input
  std::int64_t band_floats, products_floats, outputs_floats;
};

inline WinogradLayout winograd_layout(std::int64_t channels, std::int64_t h, std::int64_t w) {
  WinogradLayout l;
  l.tiles_y = (h + 1) / 2;
  l.tiles_x = (w + 1) / 2;
  const std::int64_t tiles = std::max<std::int64_t>(kWinogradBandFloats / (16 * (channels + kWinogradBlock)), 1);
  l.band_rows = std::clamp<std::int64_t>(tiles / l.tiles_x, 1, l.tiles_y);
  l.channel_stride = l.band_rows * l.tiles_x;
  l.point_stride = channels * l.channel_stride + kWinogradSlack;
  l.band_floats = 16 * l.point_stride;
  l.products_floats = 16 * l.channel_stride * kWinogradBlock;
  l.outputs_floats = 2 * 2 * kWinogradTiles * kWinogradBlock;
  return l;
}

}  // namespace orvena::nn::kernels::detail
