// 3 × 3 convolutions with unit strides and a padding of one, in Winograd's
// minimal filtering F(2 × 2, 3 × 3): each 2 × 2 block of outputs takes 16
// products per input and output channel instead of 36, in 16 matrix
// products (one per point of the transformed 4 × 4 tile) between the
// transformed weights and the transformed input tiles. The matrix products
// run on the direct convolution's register tile (direct_conv_tiles.h) with
// the tiles in place of output positions; the input is transformed a band
// of tile rows at a time (so that the band stays in the second-level
// cache), the outputs are transformed back in registers and written in
// NCHW with the bias, an optional residual and an optional ReLU. The results
// differ from the direct sums by float rounding only (the transforms'
// constants are 0, ±1 and ±½).
//
// AVX-512 only; other processors use the direct convolution.
//
//   kernels::WinogradWeights w(weights, m, c);            // set-up, [m, c, 3, 3]
//   std::vector<float> scratch(winograd_conv_scratch(c, h, width));
//   kernels::winograd_conv(w, h, width, x, y, {bias, residual, relu}, scratch.data());  // x: c × h × width
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "nn/kernels/direct_conv.h"

namespace orvena::nn::kernels {

class WinogradWeights {
 public:
  WinogradWeights() = default;
  // `w` is [m, c, 3, 3].
  WinogradWeights(const float* w, std::int64_t m, std::int64_t c);

  std::int64_t outputs() const noexcept { return m_; }
  std::int64_t channels() const noexcept { return c_; }
  // [m / 32][16 points][c][32], zeros past m, on a 64-byte boundary.
  const float* blocks() const noexcept { return storage_.data() + align_; }

 private:
  std::vector<float> storage_;
  std::size_t align_ = 0;
  std::int64_t m_ = 0, c_ = 0;
};

std::size_t winograd_conv_scratch(std::int64_t channels, std::int64_t h, std::int64_t w) noexcept;

// y[o, oy, ox] = epilogue(bias[o] + Σ_c,ky,kx W[o, c, ky, kx] · input[c, oy + ky − 1, ox + kx − 1]), y being m × h × w.
void winograd_conv(const WinogradWeights& weights, std::int64_t h, std::int64_t w, const float* x, float* y,
                   const DirectConvEpilogue& epilogue, float* scratch) noexcept;

}  // namespace orvena::nn::kernels
