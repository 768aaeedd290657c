/*
 * Pins the exact text of chosen values, then checks that random bit patterns survive formatting
 * and reading back.
 */
#include "common/float_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>

namespace orvena {
namespace {

TEST(FormatShortest, Table) {
  EXPECT_EQ(format_shortest(0.1f), "0.1");
  EXPECT_EQ(format_shortest(0.08f), "0.08");
  // Widened to double, 0.08f needs more digits to be told from its neighbours.
  EXPECT_EQ(format_shortest(static_cast<double>(0.08f)), "0.07999999821186066");
  EXPECT_EQ(format_shortest(1.0f), "1.0");
  EXPECT_EQ(format_shortest(-0.0f), "-0.0");
  EXPECT_EQ(format_shortest(1e-7f), "1e-07");
  EXPECT_EQ(format_shortest(std::nanf("")), "NaN");
  EXPECT_EQ(format_shortest(-INFINITY), "-inf");
}

TEST(FormatShortest, RoundTripsRandomFloats) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::uint32_t> bits;
  for (int i = 0; i < 20000; ++i) {
    const std::uint32_t b = bits(rng);
    float value;
    std::memcpy(&value, &b, sizeof value);
    // Random bits include NaN, which would fail the comparison even with itself.
    if (!std::isfinite(value)) continue;
    ASSERT_EQ(std::strtof(format_shortest(value).c_str(), nullptr), value) << b;
  }
}

}  // namespace
}  // namespace orvena
