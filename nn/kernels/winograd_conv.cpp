/*
 * Transforms 3 × 3 weights once at set-up into blocks of 32 output channels and sizes the scratch
 * buffer of a run. The kernel walks the blocks by point, then input channel, and splits the
 * scratch into band, products and outputs, so both must change together with it.
 */
#include "nn/kernels/winograd_conv.h"

#include <algorithm>
#include <array>

#include "nn/kernels/winograd_layout.h"

namespace orvena::nn::kernels {

WinogradWeights::WinogradWeights(const float* w, std::int64_t m, std::int64_t c) : m_(m), c_(c) {
  constexpr std::int64_t block = detail::kWinogradBlock;
  const std::int64_t blocks = (m + block - 1) / block;
  // The zeros stay in the lanes past m of the last block; the 16 extra floats leave room for the
  // shift below.
  storage_.assign(static_cast<std::size_t>(blocks * 16 * c * block) + 16, 0.0f);
  // The outer modulo keeps an aligned start at 0; a start 16 bytes past a boundary shifts by 48
  // bytes, 12 floats.
  align_ = (64 - reinterpret_cast<std::uintptr_t>(storage_.data()) % 64) % 64 / sizeof(float);
  float* out = storage_.data() + align_;
  for (std::int64_t o = 0; o < m; ++o) {
    for (std::int64_t ch = 0; ch < c; ++ch) {
      const float* g = w + (o * c + ch) * 9;
      // G g (4 × 3), then (G g) Gᵀ (4 × 4); G = [1 0 0; ½ ½ ½; ½ −½ ½; 0 0 1].
      std::array<float, 12> t{};
      for (int col = 0; col < 3; ++col) {
        const float g0 = g[col], g1 = g[3 + col], g2 = g[6 + col];
        t[col] = g0;
        t[3 + col] = 0.5f * (g0 + g1 + g2);
        t[6 + col] = 0.5f * (g0 - g1 + g2);
        t[9 + col] = g2;
      }
      for (int row = 0; row < 4; ++row) {
        const float a = t[row * 3], b = t[row * 3 + 1], d = t[row * 3 + 2];
        const float u[4] = {a, 0.5f * (a + b + d), 0.5f * (a - b + d), d};
        for (int col = 0; col < 4; ++col) {
          // Output channel 33 goes to block 1, lane 1.
          out[(((o / block) * 16 + row * 4 + col) * c + ch) * block + o % block] = u[col];
        }
      }
    }
  }
}

std::size_t winograd_conv_scratch(std::int64_t channels, std::int64_t h, std::int64_t w) noexcept {
  const detail::WinogradLayout l = detail::winograd_layout(channels, h, w);
  return static_cast<std::size_t>(l.band_floats + l.products_floats + l.outputs_floats);
}

}  // namespace orvena::nn::kernels
