// Convolution with the output channels in the vector lanes. Each input value
// is broadcast once and multiplied into two vectors of output channels, for a
// row of up to kMaxPositions output positions whose sums stay in registers
// across every input channel and tap (2 × positions FMAs for 2 vector loads
// of weights and `positions` broadcasts). The input is read in place (NCHW,
// already zero-padded); the results are written in NCHW with the bias, an
// optional residual (same shape as the output) and an optional ReLU applied
// on the way out, so that a convolution, the addition of a shortcut and the
// activation after it take one pass.
//
// Weights are packed once (set-up) for one instruction set; the product
// allocates nothing and takes no lock.
//
//   kernels::DirectConvWeights w(weights, m, c, kh, kw, isa);     // set-up
//   std::vector<float> scratch(direct_conv_scratch(w, geometry));
//   kernels::direct_conv(w, geometry, x_padded, y, {bias, residual, true}, scratch.data());
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "nn/kernels/isa.h"
#include "nn/kernels/weight_prefetch.h"

namespace orvena::nn::kernels {

class DirectConvWeights {
 public:
  DirectConvWeights() = default;
  // `w` is [m, c, kh, kw] (an ONNX Conv weight with one group).
  DirectConvWeights(const float* w, std::int64_t m, std::int64_t c, std::int64_t kh, std::int64_t kw, Isa isa);

  std::int64_t outputs() const noexcept { return m_; }
  std::int64_t channels() const noexcept { return c_; }
  std::int64_t kernel_height() const noexcept { return kh_; }
  std::int64_t kernel_width() const noexcept { return kw_; }
  Isa isa() const noexcept { return isa_; }
  // [m / block][c][kh][kw][block] with block = two vectors of output channels,
  // zeros past m, on a 64-byte boundary.
  const float* blocks() const noexcept { return storage_.data() + align_; }

 private:
  std::vector<float> storage_;
  std::size_t align_ = 0;
  std::int64_t m_ = 0, c_ = 0, kh_ = 0, kw_ = 0;
  Isa isa_ = Isa::Avx2;
};

// The input holds `channels` planes of in_height × in_width (padding
// included: every tap of every output lies inside). Output (oy, ox) reads
// input row oy·stride_y + ky·dilation_y and column ox·stride_x + kx·dilation_x.
struct DirectConvGeometry {
  std::int64_t in_height = 0, in_width = 0;
  std::int64_t out_height = 0, out_width = 0;
  std::int64_t stride_y = 1, stride_x = 1;
  std::int64_t dilation_y = 1, dilation_x = 1;
};

struct DirectConvEpilogue {
  const float* bias = nullptr;      // m values, or none
  const float* residual = nullptr;  // [m, out_height, out_width] added before the ReLU, or none
  bool relu = false;
};

// Column strides the kernels are built for.
constexpr bool direct_conv_supports_stride(std::int64_t stride_x) noexcept { return stride_x == 1 || stride_x == 2; }

// Floats of scratch that direct_conv needs (partial sums when the input
// channels are taken in several passes), and the most that any instruction
// set needs for `channels` input channels and `taps` taps (for sizing
// before packing).
std::size_t direct_conv_scratch(const DirectConvWeights& w, const DirectConvGeometry& g) noexcept;
std::size_t direct_conv_scratch_bound(std::int64_t channels, std::int64_t taps, const DirectConvGeometry& g) noexcept;

// y[o, oy, ox] = epilogue(bias[o] + Σ_c,ky,kx W[o, c, ky, kx] · x[c, row, column]).
// Advances `prefetch` (if any) two lines per input channel and tap of a tile.
void direct_conv(const DirectConvWeights& w, const DirectConvGeometry& g, const float* x, float* y,
                 const DirectConvEpilogue& epilogue, float* scratch, WeightPrefetch* prefetch = nullptr) noexcept;

// The plain loops, for the tests; `w` as given to DirectConvWeights.
void direct_conv_reference(const float* w, std::int64_t m, std::int64_t c, std::int64_t kh, std::int64_t kw,
                           const DirectConvGeometry& g, const float* x, float* y,
                           const DirectConvEpilogue& epilogue) noexcept;

namespace detail {
// Output positions per tile: as many as leave room in the registers for two
// accumulators each, two weight vectors and one broadcast.
inline constexpr int kDirectConvPositionsAvx2 = 6;     // 15 of 16 registers
inline constexpr int kDirectConvPositionsAvx512 = 14;  // 31 of 32
std::int64_t direct_conv_block(Isa isa) noexcept;
void direct_conv_avx2(const DirectConvWeights& w, const DirectConvGeometry& g, const float* x, float* y,
                      const DirectConvEpilogue& epilogue, float* scratch, WeightPrefetch* prefetch) noexcept;
void direct_conv_avx512(const DirectConvWeights& w, const DirectConvGeometry& g, const float* x, float* y,
                        const DirectConvEpilogue& epilogue, float* scratch, WeightPrefetch* prefetch) noexcept;
}  // namespace detail

}  // namespace orvena::nn::kernels
