// Geometry of Conv, ConvTranspose and the pools over one or two spatial
// axes (a 1-D operator is a 2-D one of height 1).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "common/error.h"
#include "nn/detail/graph.h"

namespace orvena::nn::detail {

struct ConvGeometry {
  int spatial = 2;                          // 1 or 2 in the file; always 2 here
  std::array<std::int64_t, 2> kernel{1, 1};
  std::array<std::int64_t, 2> stride{1, 1};
  std::array<std::int64_t, 2> dilation{1, 1};
  std::array<std::int64_t, 2> pad_begin{0, 0};
  std::array<std::int64_t, 2> pad_end{0, 0};
  std::int64_t group = 1;
};

// Reads kernel_shape (or `weight_kernel` when absent), strides, dilations,
// pads, group and auto_pad for inputs of `spatial` dims `input`.
Expected<ConvGeometry> read_geometry(const Node& node, std::vector<std::int64_t> weight_kernel,
                                     const std::vector<Dim>& input_spatial, bool transposed);

// Output length of a convolution along one axis: symbolic in S when the input is.
Dim conv_output_dim(Dim in, std::int64_t kernel, std::int64_t stride, std::int64_t dilation, std::int64_t pad_begin,
                    std::int64_t pad_end);

}  // namespace orvena::nn::detail
