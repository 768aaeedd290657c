/*
 * Reads the window attributes of a convolution or pool into one two-axis form and computes output
 * lengths from such numbers. Explicit pads are read and checked first; auto_pad then replaces them
 * unless it is NOTSET.
 */
#include "nn/detail/conv_geometry.h"

namespace orvena::nn::detail {

Dim conv_output_dim(Dim in, std::int64_t kernel, std::int64_t stride, std::int64_t dilation, std::int64_t pad_begin,
                    std::int64_t pad_end) {
  // The last position at which the dilated kernel can start. Length 10, kernel 3, stride 2 and
  // pads 1 and 1 give 9, hence 9 / 2 + 1 = 5 outputs. A negative span means that the kernel does
  // not fit; it is caught before the division, which rounds toward zero and would turn -1 / 2 + 1
  // into 1.
  const Dim span = in + Dim(pad_begin + pad_end - dilation * (kernel - 1) - 1);
  if (!span.is_symbolic()) return Dim(span.value() < 0 ? 0 : span.value() / stride + 1);
  // Symbolic lengths only stream with stride 1 along them.
  return span + Dim(1);
}

Expected<ConvGeometry> read_geometry(const Node& node, std::vector<std::int64_t> weight_kernel,
                                     const std::vector<Dim>& input_spatial, bool transposed) {
  ConvGeometry g;
  const std::size_t n = input_spatial.size();
  if (n != 1 && n != 2) return Error("only 1-D and 2-D spatial shapes are supported");
  g.spatial = static_cast<int>(n);
  auto kernel = node.ints_attr("kernel_shape").value_or(weight_kernel);
  // An empty weight_kernel means there are no weights to compare with; kernel_shape must then be
  // present, or the size check below fails.
  if (!weight_kernel.empty() && kernel != weight_kernel) return Error("kernel_shape differs from the weights");
  auto strides = node.ints_attr("strides").value_or(std::vector<std::int64_t>(n, 1));
  auto dilations = node.ints_attr("dilations").value_or(std::vector<std::int64_t>(n, 1));
  auto pads = node.ints_attr("pads").value_or(std::vector<std::int64_t>(2 * n, 0));
  if (kernel.size() != n || strides.size() != n || dilations.size() != n || pads.size() != 2 * n) {
    return Error("kernel_shape, strides, dilations or pads do not match the rank");
  }
  g.group = node.int_attr("group", 1);
  if (g.group < 1) return Error("group must be positive");
  // A 1-D operator is a 2-D one with a height of 1 at the front.
  const std::size_t off = 2 - n;
  for (std::size_t i = 0; i < n; ++i) {
    if (kernel[i] < 1 || strides[i] < 1 || dilations[i] < 1) return Error("kernel, strides and dilations must be positive");
    if (pads[i] < 0 || pads[i + n] < 0) return Error("negative pads");
    g.kernel[i + off] = kernel[i];
    g.stride[i + off] = strides[i];
    g.dilation[i + off] = dilations[i];
    // ONNX lists all the begins first and then all the ends, so the end for axis i is n places
    // further on.
    g.pad_begin[i + off] = pads[i];
    g.pad_end[i + off] = pads[i + n];
  }
  const std::string auto_pad = node.string_attr("auto_pad", "NOTSET");
  if (auto_pad == "SAME_UPPER" || auto_pad == "SAME_LOWER") {
    if (transposed) return Error("auto_pad SAME for ConvTranspose is not supported");
    for (std::size_t i = 0; i < n; ++i) {
      const Dim d = input_spatial[i];
      if (d.is_symbolic()) return Error("auto_pad SAME on a symbolic axis");
      const std::int64_t s = g.stride[i + off];
      // Rounded up: the output covers the input at this stride. Length 5, stride 2 and kernel 2
      // give 3 outputs and a total pad of 1, which SAME_UPPER puts at the end and SAME_LOWER at
      // the beginning.
      const std::int64_t out = (d.value() + s - 1) / s;
      const std::int64_t total =
          std::max<std::int64_t>((out - 1) * s + (g.kernel[i + off] - 1) * g.dilation[i + off] + 1 - d.value(), 0);
      const std::int64_t small = total / 2;
      g.pad_begin[i + off] = auto_pad == "SAME_UPPER" ? small : total - small;
      g.pad_end[i + off] = total - g.pad_begin[i + off];
    }
  } else if (auto_pad == "VALID") {
    g.pad_begin = {0, 0};
    g.pad_end = {0, 0};
  } else if (auto_pad != "NOTSET") {
    return Error("unknown auto_pad " + auto_pad);
  }
  return g;
}

}  // namespace orvena::nn::detail
