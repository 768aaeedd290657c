// The Winograd convolution against the plain loops of the direct one:
// odd heights and widths (half tiles), channel counts that leave partial
// output blocks, inputs wide enough to take several bands, the residual and
// the ReLU.
#include "nn/kernels/winograd_conv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "nn/kernels/isa.h"
#include "nn/testing/onnx_builder.h"

namespace orvena::nn::kernels {
namespace {

struct WinogradCase {
  const char* name;
  std::int64_t m, c, h, w;
  bool residual, relu;
};

TEST(WinogradConv, MatchesTheDirectSums) {
  // The kernel is built with AVX-512 instructions, so calling it on another processor would fault
  // instead of failing an expectation.
  if (detect_isa() != Isa::Avx512) GTEST_SKIP() << "the Winograd path is taken with AVX-512 only";
  // With blocks of 32 output channels, 19 and 8 fill part of one block, while 40 and 33 spill 8
  // and 1 channels into a second. The 1 × 1 case keeps a single output of its 2 × 2 tile.
  const WinogradCase cases[] = {
      {"one tile", 32, 1, 2, 2, false, false},
      {"odd sides, partial block", 19, 5, 5, 7, true, true},
      {"several groups of tiles", 40, 17, 6, 61, false, true},
      {"several bands", 33, 70, 17, 29, true, false},
      {"one output", 8, 3, 1, 1, true, true},
  };
  for (const WinogradCase& t : cases) {
    const std::int64_t hp = t.h + 2, wp = t.w + 2;
    const auto w = testing::random_values(static_cast<std::size_t>(t.m * t.c * 9), 1);
    const auto input = testing::random_values(static_cast<std::size_t>(t.c * t.h * t.w), 2);
    // The direct loops read the padding from memory, whereas winograd_conv takes the unpadded
    // input and masks the border to zero. For 5 × 7 inputs the planes here are 7 × 9, and the
    // first input value lands at index 10.
    std::vector<float> x(static_cast<std::size_t>(t.c * hp * wp), 0.0f);  // padded, for the reference
    for (std::int64_t ch = 0; ch < t.c; ++ch) {
      for (std::int64_t row = 0; row < t.h; ++row) {
        for (std::int64_t col = 0; col < t.w; ++col) {
          x[static_cast<std::size_t>((ch * hp + row + 1) * wp + col + 1)] =
              input[static_cast<std::size_t>((ch * t.h + row) * t.w + col)];
        }
      }
    }
    const auto bias = testing::random_values(static_cast<std::size_t>(t.m), 3);
    const std::size_t outputs = static_cast<std::size_t>(t.m * t.h * t.w);
    const auto residual = testing::random_values(outputs, 4);
    const DirectConvEpilogue e{bias.data(), t.residual ? residual.data() : nullptr, t.relu};
    const WinogradWeights packed(w.data(), t.m, t.c);
    // The output starts at 7 rather than zero, so that a position the kernel never writes shows up
    // even where the ReLU makes the expected value zero.
    std::vector<float> scratch(winograd_conv_scratch(t.c, t.h, t.w)), fast(outputs, 7.0f), slow(outputs);
    winograd_conv(packed, t.h, t.w, input.data(), fast.data(), e, scratch.data());
    DirectConvGeometry g;
    g.in_height = hp;
    g.in_width = wp;
    g.out_height = t.h;
    g.out_width = t.w;
    direct_conv_reference(w.data(), t.m, t.c, 3, 3, g, x.data(), slow.data(), e);
    // The tolerance is absolute near zero and relative for large sums, as the transforms round
    // differently from the direct sums: an expected 9 allows 0.001.
    for (std::size_t i = 0; i < outputs; ++i) {
      ASSERT_NEAR(fast[i], slow[i], 1e-4f * (1.0f + std::fabs(slow[i]))) << t.name << " at " << i;
    }
  }
}

}  // namespace
}  // namespace orvena::nn::kernels
