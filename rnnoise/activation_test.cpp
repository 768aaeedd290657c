/*
 * Pins down the table-based tanh and sigmoid in two ways: exact equality where the result must
 * match a stored value or a limit, and a tolerance of 1e-5 against the standard math functions in
 * between. The table is checked entry by entry as well, since both approximations read from it.
 */
#include "rnnoise/activation.h"

#include <gtest/gtest.h>

#include <cmath>

namespace orvena::rnnoise {
namespace {

TEST(TanhTable, HoldsRoundedTanhWithTheModelsThreeStoredEntries) {
  EXPECT_EQ(kTanhTable[0], 0.0f);
  EXPECT_EQ(kTanhTable[1], 0.039979f);
  EXPECT_EQ(kTanhTable[70], 0.992631f);
  EXPECT_EQ(kTanhTable[170], 0.999997f);
  EXPECT_EQ(kTanhTable[190], 1.0f);
  EXPECT_EQ(kTanhTable[200], 1.0f);
  for (std::size_t i = 0; i < kTanhTable.size(); ++i) {
    if (i == 70 || i == 170 || i == 190) continue;
    // Entry 1, for example, is tanh(0.04) = 0.0399787, which rounds to 0.039979.
    const double rounded = std::round(std::tanh(0.04 * static_cast<double>(i)) * 1e6) / 1e6;
    EXPECT_EQ(kTanhTable[i], static_cast<float>(rounded)) << "entry " << i;
  }
}

TEST(TanhApprox, FixedPoints) {
  struct Case {
    float x;
    float expected;
  };
  // At 0.04 the index is int(25 x 0.04 + 0.5) = 1 and the distance to that table point is 0, so
  // the correction vanishes and the entry comes back unchanged.
  for (const Case c : {Case{0.0f, 0.0f}, Case{8.0f, 1.0f}, Case{-8.0f, -1.0f}, Case{1e6f, 1.0f}, Case{-1e6f, -1.0f},
                       Case{0.04f, kTanhTable[1]}, Case{-0.04f, -kTanhTable[1]}}) {
    EXPECT_EQ(tanh_approx(c.x), c.expected) << "x = " << c.x;
  }
}

TEST(TanhApprox, IsOddAndCloseToTanh) {
  // The step is not a multiple of 0.04, so most inputs fall between table points and exercise the
  // correction; going on to 9 also covers the cut-off at 8.
  for (float x = 0.0f; x < 9.0f; x += 0.0137f) {
    EXPECT_EQ(tanh_approx(-x), -tanh_approx(x)) << "x = " << x;
    EXPECT_NEAR(tanh_approx(x), std::tanh(x), 1e-5) << "x = " << x;
  }
}

// The sigmoid is computed as 0.5 + 0.5 tanh(x / 2), so tanh's limit of 8 is reached at an input of
// 16.
TEST(SigmoidApprox, SaturatesAtSixteenAndCentresOnHalf) {
  EXPECT_EQ(sigmoid_approx(0.0f), 0.5f);
  EXPECT_EQ(sigmoid_approx(16.0f), 1.0f);
  EXPECT_EQ(sigmoid_approx(40.0f), 1.0f);
  EXPECT_EQ(sigmoid_approx(-16.0f), 0.0f);
  EXPECT_EQ(sigmoid_approx(-40.0f), 0.0f);
  for (float x = -15.9f; x < 16.0f; x += 0.31f) {
    EXPECT_NEAR(sigmoid_approx(x), 1.0 / (1.0 + std::exp(-static_cast<double>(x))), 1e-5) << "x = " << x;
  }
}

TEST(Activate, DispatchesOnTheStoredCode) {
  EXPECT_EQ(activate(Activation::RectifiedLinear, -3.0f), 0.0f);
  EXPECT_EQ(activate(Activation::RectifiedLinear, 3.0f), 3.0f);
  EXPECT_EQ(activate(Activation::Tanh, 0.04f), kTanhTable[1]);
  EXPECT_EQ(activate(Activation::Sigmoid, 0.0f), 0.5f);
}

}  // namespace
}  // namespace orvena::rnnoise
