// The direct convolution in every instruction set this processor runs,
// against the plain loops: odd channel counts and widths (partial blocks and
// tiles), two passes over the input channels, strides, dilation, and the
// residual and ReLU on the way out.
#include "nn/kernels/direct_conv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "nn/testing/onnx_builder.h"

namespace orvena::nn::kernels {
namespace {

// One shape to check; stride and dilation apply to both axes.
struct DirectCase {
  const char* name;
  std::int64_t m, c, kh, kw, out_h, out_w, stride, dilation;
  bool residual, relu;
};

TEST(DirectConv, MatchesTheReference) {
  // At nine taps a pass takes 16 input channels, so the case with 70 runs four full passes and one
  // of 6, with its sums kept in the scratch between them. The 19 outputs fill one AVX2 block and 3
  // lanes of the next.
  const DirectCase cases[] = {
      {"3x3, one block", 32, 3, 3, 3, 5, 17, 1, 1, false, false},
      {"partial blocks and tiles", 19, 5, 3, 3, 3, 29, 1, 1, true, true},
      {"two channel passes", 40, 70, 3, 3, 2, 15, 1, 1, false, true},
      {"stride 2", 33, 7, 3, 3, 4, 9, 2, 1, true, false},
      {"1x1 stride 2", 17, 9, 1, 1, 3, 13, 2, 1, false, false},
      {"dilated 1x3", 16, 4, 1, 3, 1, 31, 1, 2, false, true},
      {"one position", 8, 2, 3, 3, 1, 1, 1, 1, true, true},
  };
  std::vector<Isa> isas{Isa::Avx2};
  // AVX-512 code would stop the test with an illegal instruction on a processor without it.
  if (detect_isa() == Isa::Avx512) isas.push_back(Isa::Avx512);
  for (const Isa isa : isas) {
    for (const DirectCase& t : cases) {
      DirectConvGeometry g;
      g.out_height = t.out_h;
      g.out_width = t.out_w;
      g.stride_y = g.stride_x = t.stride;
      g.dilation_y = g.dilation_x = t.dilation;
      // The smallest input that holds the last tap of the last output: 4 rows at stride 2 with a
      // 3-tap kernel need 3 · 2 + 2 + 1 = 9.
      g.in_height = (t.out_h - 1) * t.stride + (t.kh - 1) * t.dilation + 1;
      g.in_width = (t.out_w - 1) * t.stride + (t.kw - 1) * t.dilation + 1;
      const auto w = testing::random_values(static_cast<std::size_t>(t.m * t.c * t.kh * t.kw), 1);
      const auto x = testing::random_values(static_cast<std::size_t>(t.c * g.in_height * g.in_width), 2);
      const auto bias = testing::random_values(static_cast<std::size_t>(t.m), 3);
      const std::size_t outputs = static_cast<std::size_t>(t.m * t.out_h * t.out_w);
      const auto residual = testing::random_values(outputs, 4);
      const DirectConvEpilogue e{bias.data(), t.residual ? residual.data() : nullptr, t.relu};
      const DirectConvWeights packed(w.data(), t.m, t.c, t.kh, t.kw, isa);
      // The fill of 7 makes an output that the kernel never wrote stand out from the reference.
      std::vector<float> scratch(direct_conv_scratch(packed, g)), fast(outputs, 7.0f), slow(outputs);
      direct_conv(packed, g, x.data(), fast.data(), e, scratch.data());
      direct_conv_reference(w.data(), t.m, t.c, t.kh, t.kw, g, x.data(), slow.data(), e);
      for (std::size_t i = 0; i < outputs; ++i) {
        // Fused multiply-adds round differently from the plain loops, so the tolerance is
        // relative, with an absolute floor near zero.
        ASSERT_NEAR(fast[i], slow[i], 1e-4f * (1.0f + std::fabs(slow[i])))
            << t.name << " at " << i << ", isa " << static_cast<int>(isa);
      }
    }
  }
}

}  // namespace
}  // namespace orvena::nn::kernels
