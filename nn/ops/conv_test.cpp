// Conv's kernels (depthwise, direct, Winograd, pointwise, one column wide,
// shifted products with and without stride phases) against the convolution
// written out plainly, over a table of geometries that reaches each path
// with padding, strides, dilation and groups; the Add of a shortcut and the
// Relu that the optimiser hands to a Conv; depthwise ConvTranspose; and Pad
// with positive and negative pads.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "nn/model.h"
#include "nn/testing/onnx_builder.h"
#include "nn/testing/run_once.h"

namespace orvena::nn {
namespace {

using testing::OnnxBuilder;
using testing::random_values;
using testing::run_once;

// One geometry per row of the table, filled by position, so the order of the fields is the order
// of the numbers below: c, h and w size the input, m counts output channels, then come group,
// kernel, stride, dilation and the four pads. The path is used just as a label in failure
// messages; nothing here checks which kernel really ran, so a change to the kernel selection can
// leave a label untrue while the test still passes.
struct ConvCase {
  const char* path;
  std::int64_t c, h, w, m, group, kh, kw, sh, sw, dh, dw, top, left, bottom, right;
};

TEST(Conv, EveryKernelFollowsTheDefinition) {
  const ConvCase cases[] = {
      {"depthwise 1×3, stride 2", 6, 1, 17, 6, 6, 1, 3, 1, 2, 1, 1, 0, 1, 0, 1},
      {"depthwise 3×3, padded", 5, 7, 9, 5, 5, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1},
      {"depthwise 1×1 with a channel multiplier", 3, 2, 5, 6, 3, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0},
      {"pointwise", 7, 3, 11, 9, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0},
      {"one column, grouped, dilated, padded in time", 8, 9, 13, 6, 2, 5, 1, 1, 1, 2, 1, 2, 0, 1, 0},
      {"one column, whole rows", 4, 6, 19, 5, 1, 3, 1, 1, 1, 1, 1, 0, 0, 0, 0},
      {"shifted 3×3, padded, more than one panel of outputs", 5, 9, 23, 19, 1, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1},
      {"shifted 1×3, grouped, dilated, uneven pads", 4, 3, 12, 6, 2, 1, 3, 1, 1, 1, 2, 0, 2, 0, 1},
      {"shifted 2×4, dilated both ways, no pads", 3, 7, 30, 9, 1, 2, 4, 1, 1, 3, 2, 0, 0, 0, 0},
      {"phases 3×3, stride 2, padded", 3, 9, 10, 4, 1, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1},
      {"phases 1×3, stride 1×2, grouped", 4, 3, 12, 6, 2, 1, 3, 1, 2, 1, 1, 0, 1, 0, 1},
      {"phases 1×1, stride 2 (a shortcut)", 6, 8, 11, 10, 1, 1, 1, 2, 2, 1, 1, 0, 0, 0, 0},
      {"phases 5×3, stride 3×2, dilated, odd pads", 2, 17, 14, 3, 1, 5, 3, 3, 2, 2, 1, 3, 2, 1, 0},
      {"direct 3×3, stride 2, padded", 5, 17, 33, 19, 1, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1},
      {"direct 1×1, stride 2 (a shortcut)", 40, 8, 11, 17, 1, 1, 1, 2, 2, 1, 1, 0, 0, 0, 0},
      {"direct 1×3, dilated, uneven pads", 11, 2, 70, 33, 1, 1, 3, 1, 1, 1, 2, 0, 2, 0, 1},
      {"Winograd 3×3 where AVX-512 is, direct elsewhere", 17, 11, 13, 20, 1, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1},
  };
  // A fatal assertion returns from the whole test, so the first geometry that fails hides the ones
  // after it in the table.
  for (const ConvCase& k : cases) {
    // A group reads cg input channels and writes mg output channels, so group has to divide both c
    // and m. With c = 8, m = 6 and group = 2 that gives cg = 4 and mg = 3.
    const std::int64_t cg = k.c / k.group, mg = k.m / k.group;
    // The dilated kernel spans (kh - 1) · dh + 1 rows, and the division drops a last step that
    // doesn't fit. For the 5×3 case, height is (17 + 3 + 1 - 8 - 1) / 3 + 1 = 5, while width is
    // (14 + 2 + 0 - 2 - 1) / 2 + 1 = 7, with one column left over.
    const std::int64_t oh = (k.h + k.top + k.bottom - (k.kh - 1) * k.dh - 1) / k.sh + 1;
    const std::int64_t ow = (k.w + k.left + k.right - (k.kw - 1) * k.dw - 1) / k.sw + 1;
    const auto w = random_values(static_cast<std::size_t>(k.m * cg * k.kh * k.kw), 1);
    const auto bias = random_values(static_cast<std::size_t>(k.m), 2);
    const auto x = random_values(static_cast<std::size_t>(k.c * k.h * k.w), 3);
    OnnxBuilder b(13);
    b.input("x", {"1", std::to_string(k.c), std::to_string(k.h), std::to_string(k.w)});
    // Weights and bias go in as constants and x is the one run-time input. The weight shape [m,
    // cg, kh, kw] holds the channels of one group, not all c of them.
    b.output(b.node("Conv",
                    {"x", b.constant("w", {k.m, cg, k.kh, k.kw}, w), b.constant("b", {k.m}, bias)},
                    {OnnxBuilder::ints("kernel_shape", {k.kh, k.kw}), OnnxBuilder::ints("strides", {k.sh, k.sw}),
                     OnnxBuilder::ints("dilations", {k.dh, k.dw}), OnnxBuilder::ints("pads", {k.top, k.left, k.bottom, k.right}),
                     OnnxBuilder::integer("group", k.group)}));
    const auto got = run_once(b.bytes(), x, {.input = Shape{1, k.c, k.h, k.w}});
    // The size is checked before the loops index got, since a wrong output size would otherwise
    // lead to reads past its end.
    ASSERT_EQ(got.size(), static_cast<std::size_t>(k.m * oh * ow)) << k.path;
    for (std::int64_t o = 0; o < k.m; ++o) {
      // Output channels are numbered group after group. With mg = 3 and cg = 4, output 4 lies in
      // group 1 and reads input channels 4 to 7.
      const std::int64_t gi = o / mg;
      for (std::int64_t oy = 0; oy < oh; ++oy) {
        for (std::int64_t ox = 0; ox < ow; ++ox) {
          // Starting from the bias adds it once per output value, however many taps fall in the
          // padding.
          float sum = bias[o];
          for (std::int64_t c = 0; c < cg; ++c) {
            for (std::int64_t ky = 0; ky < k.kh; ++ky) {
              for (std::int64_t kx = 0; kx < k.kw; ++kx) {
                // Maps an output position and a tap back to an input position. With a stride of 2
                // and a top pad of 1, output row 0 and tap 0 give row -1, which is padding, while
                // output row 1 and tap 0 give row 1.
                const std::int64_t iy = oy * k.sh + ky * k.dh - k.top, ix = ox * k.sw + kx * k.dw - k.left;
                // Padding counts as zeros, so a tap outside the input can be skipped rather than
                // added.
                if (iy < 0 || iy >= k.h || ix < 0 || ix >= k.w) continue;
                sum += w[((o * cg + c) * k.kh + ky) * k.kw + kx] * x[((gi * cg + c) * k.h + iy) * k.w + ix];
              }
            }
          }
          // The tolerance is absolute: a kernel may add the products in another order than these
          // loops, and float sums depend on the order.
          ASSERT_NEAR(got[(o * oh + oy) * ow + ox], sum, 1e-4f) << k.path << " at " << o << "," << oy << "," << ox;
        }
      }
    }
  }
}

// relu(conv(x) + x) with the Add and the Relu taken into the Conv's output
// pass, on a path that applies them in a pass of its own (few positions)
// and on the direct and Winograd ones.
TEST(Conv, TakesTheShortcutAndTheReluThatFollowIt) {
  // One channel count serves input and output, because the Add needs the convolution's result to
  // have the shape of x.
  struct Case {
    const char* path;
    std::int64_t c, h, w;
  };
  for (const Case& k : {Case{"shifted", 4, 5, 7}, Case{"Winograd or direct", 16, 12, 13}}) {
    const auto w = random_values(static_cast<std::size_t>(k.c * k.c * 9), 5);
    const auto x = random_values(static_cast<std::size_t>(k.c * k.h * k.w), 6);
    OnnxBuilder b(13);
    b.input("x", {"1", std::to_string(k.c), std::to_string(k.h), std::to_string(k.w)});
    // No bias is given, and pads of 1 around a 3×3 kernel at stride 1 keep the plane's size: a
    // height of 5 gives (5 + 2 - 2 - 1) / 1 + 1 = 5.
    const auto y = b.node("Conv", {"x", b.constant("w", {k.c, k.c, 3, 3}, w)},
                          {OnnxBuilder::ints("kernel_shape", {3, 3}), OnnxBuilder::ints("pads", {1, 1, 1, 1})});
    b.output(b.node("Relu", {b.node("Add", {y, "x"})}));
    const auto got = run_once(b.bytes(), x, {.input = Shape{1, k.c, k.h, k.w}});
    ASSERT_EQ(got.size(), x.size()) << k.path;
    for (std::int64_t o = 0; o < k.c; ++o) {
      for (std::int64_t oy = 0; oy < k.h; ++oy) {
        for (std::int64_t ox = 0; ox < k.w; ++ox) {
          // The shortcut takes the place of a bias as the starting value, read at the very
          // position that is being written.
          float sum = x[(o * k.h + oy) * k.w + ox];
          for (std::int64_t c = 0; c < k.c; ++c) {
            for (std::int64_t ky = 0; ky < 3; ++ky) {
              for (std::int64_t kx = 0; kx < 3; ++kx) {
                const std::int64_t iy = oy + ky - 1, ix = ox + kx - 1;
                if (iy < 0 || iy >= k.h || ix < 0 || ix >= k.w) continue;
                sum += w[((o * k.c + c) * 3 + ky) * 3 + kx] * x[(c * k.h + iy) * k.w + ix];
              }
            }
          }
          // The clamp comes after the shortcut is added. With a convolution of -2 and a shortcut
          // of 3 the answer is 1; clamping the convolution first would give 3.
          ASSERT_NEAR(got[(o * k.h + oy) * k.w + ox], std::max(sum, 0.0f), 1e-4f)
              << k.path << " at " << o << "," << oy << "," << ox;
        }
      }
    }
  }
}

// Depthwise ConvTranspose (one channel per group, its own kernel) against
// the definition: each input value spread over the outputs its taps reach.
TEST(ConvTranspose, DepthwiseFollowsTheDefinition) {
  struct Case {
    std::int64_t c, h, w, kh, kw, sh, sw, dh, dw, top, left, bottom, right, extra_h, extra_w;
  };
  // The first case has one row and a stride along the width alone; the second strides both axes,
  // dilates the columns and has unequal pads, so swapped axes or swapped begin and end pads would
  // show.
  for (const Case& k : {Case{5, 1, 8, 1, 3, 1, 2, 1, 1, 0, 1, 0, 0, 0, 1},
                        Case{3, 4, 7, 3, 2, 2, 3, 1, 2, 1, 0, 0, 2, 1, 0}}) {
    // The inverse of the convolution's size, with pads taking away and the extra size adding at
    // the end. The first case has width 7 · 2 - 1 - 0 + 2 + 1 + 1 = 17, the second has height 3 ·
    // 2 - 1 - 0 + 2 + 1 + 1 = 9.
    const std::int64_t oh = (k.h - 1) * k.sh - k.top - k.bottom + (k.kh - 1) * k.dh + 1 + k.extra_h;
    const std::int64_t ow = (k.w - 1) * k.sw - k.left - k.right + (k.kw - 1) * k.dw + 1 + k.extra_w;
    const auto w = random_values(static_cast<std::size_t>(k.c * k.kh * k.kw), 7);
    const auto bias = random_values(static_cast<std::size_t>(k.c), 8);
    const auto x = random_values(static_cast<std::size_t>(k.c * k.h * k.w), 9);
    OnnxBuilder b(13);
    b.input("x", {"1", std::to_string(k.c), std::to_string(k.h), std::to_string(k.w)});
    b.output(b.node("ConvTranspose", {"x", b.constant("w", {k.c, 1, k.kh, k.kw}, w), b.constant("b", {k.c}, bias)},
                    {OnnxBuilder::ints("kernel_shape", {k.kh, k.kw}), OnnxBuilder::ints("strides", {k.sh, k.sw}),
                     OnnxBuilder::ints("dilations", {k.dh, k.dw}),
                     OnnxBuilder::ints("pads", {k.top, k.left, k.bottom, k.right}),
                     OnnxBuilder::ints("output_padding", {k.extra_h, k.extra_w}), OnnxBuilder::integer("group", k.c)}));
    const auto got = run_once(b.bytes(), x, {.input = Shape{1, k.c, k.h, k.w}});
    ASSERT_EQ(got.size(), static_cast<std::size_t>(k.c * oh * ow));
    std::vector<float> want(got.size());
    for (std::int64_t o = 0; o < k.c; ++o) {
      // The bias goes in first because the loops below add to it. Some outputs get nothing more:
      // in the first case the furthest column reached is 7 · 2 + 2 - 1 = 15, so column 16 holds
      // the bare bias.
      std::fill_n(want.begin() + o * oh * ow, oh * ow, bias[o]);
      for (std::int64_t iy = 0; iy < k.h; ++iy) {
        for (std::int64_t ix = 0; ix < k.w; ++ix) {
          for (std::int64_t ky = 0; ky < k.kh; ++ky) {
            for (std::int64_t kx = 0; kx < k.kw; ++kx) {
              // Maps an input position forward to an output one. Here a pad crops: with a top pad
              // of 1, input row 0 and tap 0 land on row -1 and are dropped.
              const std::int64_t oy = iy * k.sh + ky * k.dh - k.top, ox = ix * k.sw + kx * k.dw - k.left;
              if (oy < 0 || oy >= oh || ox < 0 || ox >= ow) continue;
              want[(o * oh + oy) * ow + ox] += x[(o * k.h + iy) * k.w + ix] * w[(o * k.kh + ky) * k.kw + kx];
            }
          }
        }
      }
    }
    for (std::size_t i = 0; i < got.size(); ++i) {
      ASSERT_NEAR(got[i], want[i], 1e-4f) << "channels " << k.c << " at " << i;
    }
  }
}

TEST(Pad, CopiesRowsAndFillsAroundThemWithPositiveAndNegativePads) {
  // Three begin pads come first, then three end pads, and a negative one crops. For an input of
  // 2×3×5 the outputs are 2×6×10, 2×2×5 and 2×4×8.
  const std::vector<std::int64_t> pads[] = {{0, 1, 2, 0, 2, 3}, {0, -1, 2, 0, 0, -2}, {0, 0, -1, 0, 1, 4}};
  const std::int64_t c = 2, h = 3, w = 5;
  const auto x = random_values(static_cast<std::size_t>(c * h * w), 4);
  for (const auto& p : pads) {
    OnnxBuilder b(13);
    b.input("x", {"2", "3", "5"});
    // The fill value isn't zero, so a cell that was merely cleared can't pass for a filled one.
    b.output(b.node("Pad", {"x", b.constant_i64("pads", {6}, p), b.constant("v", {}, {0.5f})}));
    const auto got = run_once(b.bytes(), x, {.input = Shape{c, h, w}});
    const std::int64_t oc = c + p[0] + p[3], oh = h + p[1] + p[4], ow = w + p[2] + p[5];
    ASSERT_EQ(got.size(), static_cast<std::size_t>(oc * oh * ow));
    for (std::int64_t i = 0; i < oc; ++i) {
      for (std::int64_t y = 0; y < oh; ++y) {
        for (std::int64_t z = 0; z < ow; ++z) {
          // Subtracting the begin pad covers both signs. In the second set output row 0 reads
          // input row 1, output columns 0 and 1 are fill, and column 4 reads input column 2, so
          // input columns 3 and 4 are cropped.
          const std::int64_t si = i - p[0], sy = y - p[1], sz = z - p[2];
          const bool inside = si >= 0 && si < c && sy >= 0 && sy < h && sz >= 0 && sz < w;
          // Pad moves values without arithmetic, so the comparison is exact.
          EXPECT_EQ(got[(i * oh + y) * ow + z], inside ? x[(si * h + sy) * w + sz] : 0.5f) << i << "," << y << "," << z;
        }
      }
    }
  }
}

}  // namespace
}  // namespace orvena::nn
