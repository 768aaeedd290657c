// Convolution with unit strides as shifted matrix products, without im2col.
// The input is a zero-padded copy whose planes are hp × wp; output position
// q = oy·wp + ox of the padded grid takes, for tap t = (ky, kx), the input at
// q + offsets[t] with offsets[t] = ky·dilation_y·wp + kx·dilation_x. So
// C[o, q] = bias[o] + Σ_t Σ_c W[o, c, t] · x[c·ldx + offsets[t] + q] is a
// matrix product whose B rows are shifted views of the input. Columns
// ox ≥ output width are computed and thrown away by the caller.
//
// Weights are packed once (set-up) into panels of output channels, per tap
// and input channel, for one instruction set; the product allocates nothing.
//
//   auto w = kernels::ShiftedConvWeights(weights, m, c, taps, isa);
//   kernels::shifted_conv(w, offsets, x_padded, ldx, n, c_padded, ldc, bias);
#pragma once

#include <cstdint>
#include <vector>

#include "nn/kernels/isa.h"
#include "nn/kernels/weight_prefetch.h"

namespace orvena::nn::kernels {

class ShiftedConvWeights {
 public:
  ShiftedConvWeights() = default;
  // `w` is [m, c, taps] (an ONNX Conv weight of one group, taps = kh·kw).
  ShiftedConvWeights(const float* w, std::int64_t m, std::int64_t c, std::int64_t taps, Isa isa);

  std::int64_t outputs() const noexcept { return m_; }
  std::int64_t channels() const noexcept { return c_; }
  std::int64_t taps() const noexcept { return taps_; }
  Isa isa() const noexcept { return isa_; }
  const float* panels() const noexcept { return panels_.data(); }

 private:
  std::vector<float> panels_;  // [m / rows][taps][c][rows], rows per instruction set
  std::int64_t m_ = 0, c_ = 0, taps_ = 0;
  Isa isa_ = Isa::Avx2;
};

// Positions past n up to the next multiple of this are read (and their
// results dropped): the input needs that many readable floats after the
// last position any tap reads.
constexpr std::int64_t kShiftedConvOverread = 48;

// c[o·ldc + q] = bias[o] (0 when null) + the sum above, for q in [0, n).
// Advances `prefetch` (if any) a line per input channel and tap of a tile.
void shifted_conv(const ShiftedConvWeights& w, const std::int64_t* offsets, const float* x, std::int64_t ldx,
                  std::int64_t n, float* c, std::int64_t ldc, const float* bias,
                  WeightPrefetch* prefetch = nullptr) noexcept;

// The plain loops, for the tests.
void shifted_conv_reference(const float* w, std::int64_t m, std::int64_t channels, std::int64_t taps,
                            const std::int64_t* offsets, const float* x, std::int64_t ldx, std::int64_t n, float* c,
                            std::int64_t ldc, const float* bias) noexcept;

namespace detail {
std::int64_t shifted_conv_panel_rows(Isa isa) noexcept;
void shifted_conv_avx2(const float* panels, std::int64_t m, std::int64_t channels, std::int64_t taps,
                       const std::int64_t* offsets, const float* x, std::int64_t ldx, std::int64_t n, float* c,
                       std::int64_t ldc, const float* bias, WeightPrefetch* prefetch) noexcept;
void shifted_conv_avx512(const float* panels, std::int64_t m, std::int64_t channels, std::int64_t taps,
                         const std::int64_t* offsets, const float* x, std::int64_t ldx, std::int64_t n, float* c,
                         std::int64_t ldc, const float* bias, WeightPrefetch* prefetch) noexcept;
}  // namespace detail

}  // namespace orvena::nn::kernels
