/*
 * Checks the vector kernels against the portable loops, or against the scalar activation, on
 * random and hand-picked inputs. The tests share a fixture that skips them where there is no AVX2
 * and supplies random data. Accumulation, correlation and activation have to agree exactly, while
 * the dot product is held to a tolerance around a double-precision sum.
 */
#include "rnnoise/kernels.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace orvena::rnnoise::kernels {
namespace {

// The dispatched kernels (AVX2 on this machine when it has it) against the
// portable ones, on odd sizes that exercise every tail.
class KernelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_avx2()) GTEST_SKIP() << "no AVX2: only the portable kernels run here";
  }
  std::vector<float> values(std::size_t n, float scale) {
    std::uniform_real_distribution<float> dist(-scale, scale);
    std::vector<float> out(n);
    for (auto& v : out) v = dist(rng_);
    return out;
  }
  // The fixed seed repeats the same data on each run, and each test starts from it anew with its
  // own fixture.
  std::mt19937 rng_{17};
};

TEST_F(KernelsTest, AccumulateRowsMatchesBitForBit) {
  std::uniform_int_distribution<int> byte(-128, 127);
  for (const std::size_t cols : {1u, 7u, 8u, 22u, 33u, 72u, 127u, 144u, 200u, 288u}) {
    const std::size_t rows = cols % 13 + 5;
    // Three spare bytes per row, filled with random weights too, expose a kernel that steps by
    // cols instead of the stride.
    const std::size_t stride = cols + 3;
    std::vector<std::int8_t> weights(rows * stride);
    for (auto& w : weights) w = static_cast<std::int8_t>(byte(rng_));
    const auto in = values(rows, 2.0f);
    const auto start = values(cols, 100.0f);
    auto fast = start, wide = start, portable = start;
    accumulate_rows(fast.data(), weights.data(), stride, cols, in.data(), rows);  // AVX-512 where there is
    avx2::accumulate_rows(wide.data(), weights.data(), stride, cols, in.data(), rows);
    generic::accumulate_rows(portable.data(), weights.data(), stride, cols, in.data(), rows);
    EXPECT_EQ(fast, portable) << cols << " columns";
    EXPECT_EQ(wide, portable) << cols << " columns, AVX2";
  }
}

TEST_F(KernelsTest, CrossCorrelateMatchesBitForBit) {
  for (const std::size_t lags : {1u, 5u, 8u, 31u, 32u, 147u}) {
    const std::size_t length = 3 * lags + 1;
    const auto x = values(length, 1000.0f);
    // Exactly as many samples as the highest lag reads, with none to spare.
    const auto y = values(length + lags - 1, 1000.0f);
    std::vector<float> fast(lags), portable(lags);
    cross_correlate(x.data(), length, y.data(), fast.data(), lags);
    generic::cross_correlate(x.data(), length, y.data(), portable.data(), lags);
    EXPECT_EQ(fast, portable) << lags << " lags";
  }
}

TEST_F(KernelsTest, DotProductAgreesUpToRounding) {
  for (const std::size_t n : {0u, 1u, 15u, 16u, 480u, 863u}) {
    const auto x = values(n, 1.0f), y = values(n, 1.0f);
    double exact = 0.0, magnitude = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      exact += double(x[i]) * y[i];
      magnitude += std::abs(double(x[i]) * y[i]);
    }
    // Rounding error grows with the size of the terms, not with a sum that may cancel, so the
    // bound scales with the absolute products. The tiny constant keeps it above zero for n = 0.
    EXPECT_NEAR(dot_product(x.data(), y.data(), n), exact, 1e-6 * magnitude + 1e-30) << n;
    EXPECT_NEAR(generic::dot_product(x.data(), y.data(), n), exact, 1e-6 * magnitude + 1e-30) << n;
  }
}

TEST_F(KernelsTest, ActivationsMatchTheScalarFormBitForBit) {
  std::vector<float> inputs;
  // After scaling the range is about -16.4 to 16.4, enough to saturate the sigmoid, which halves
  // its input before the tanh limit of 8. Dividing by 256 is exact here, so the edges below land
  // exactly on 8 and 16.
  for (float x = -4200.0f; x <= 4200.0f; x += 0.37f) inputs.push_back(x);  // scaled by 1/256 below
  for (const float edge : {0.0f, -0.0f, 8.0f * 256, -8.0f * 256, 16.0f * 256, -16.0f * 256, 2047.99f, -2047.99f}) {
    inputs.push_back(edge);
  }
  inputs.push_back(std::numeric_limits<float>::infinity());
  inputs.push_back(-std::numeric_limits<float>::infinity());
  inputs.push_back(std::numeric_limits<float>::quiet_NaN());
  for (const Activation act : {Activation::Tanh, Activation::Sigmoid, Activation::RectifiedLinear}) {
    auto fast = inputs;
    activate_scaled(act, 1.0f / 256.0f, fast.data(), fast.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      const float expected = activate(act, inputs[i] * (1.0f / 256.0f));
      // Comparing bits tells 0 from -0 and lets NaN equal NaN, which a float comparison would not.
      ASSERT_EQ(std::bit_cast<std::uint32_t>(fast[i]), std::bit_cast<std::uint32_t>(expected))
          << "activation " << int(act) << " x = " << inputs[i] << ": " << fast[i] << " vs " << expected;
    }
  }
}

}  // namespace
}  // namespace orvena::rnnoise::kernels
