// Decoded images: 8-bit RGBA pixels, rows top to bottom, no padding.
//
//   auto icon = decode_png(kTrayIconOff);
//   if (!icon) return icon.error();
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/error.h"

namespace orvena::desktop {

struct Rgba {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4

  std::uint8_t alpha(int x, int y) const { return pixels[(static_cast<std::size_t>(y) * width + x) * 4 + 3]; }
  bool operator==(const Rgba&) const = default;
};

// Any PNG (palette, grey, 16-bit, interlaced…) into 8-bit RGBA; a damaged
// or truncated file is an error. Thread-safe.
Expected<Rgba> decode_png(std::span<const std::uint8_t> png);

}  // namespace orvena::desktop
