/*
 * Pins the edge results of both conversions: values out of range, NaN, infinity and the direction
 * of rounding.
 */
#include "common/saturating_cast.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace orvena {
namespace {

TEST(SaturatingCast, Table) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(saturating_cast<std::int16_t>(40000.0f), 32767);
  EXPECT_EQ(saturating_cast<std::int16_t>(-40000.0f), -32768);
  EXPECT_EQ(saturating_cast<std::int16_t>(-1.9f), -1);  // toward zero
  EXPECT_EQ(saturating_cast<std::int16_t>(nan), 0);
  EXPECT_EQ(saturating_cast<std::uint32_t>(-5.0f), 0u);
  EXPECT_EQ(saturating_cast<std::uint32_t>(inf), std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(saturating_cast<std::int64_t>(1e30), std::numeric_limits<std::int64_t>::max());
  // Exactly 2^63, one above the int64_t maximum but well inside uint64_t, so it must pass
  // unclamped.
  EXPECT_EQ(saturating_cast<std::uint64_t>(9.2233720368547758e18), 9223372036854775808ull);
  // The largest float below 2^31, where floats lie 128 apart: it must come through exactly, not
  // clamp to 2147483647.
  EXPECT_EQ(saturating_cast<std::int32_t>(2147483520.0f), 2147483520);
}

TEST(RoundSaturating, HalvesAwayFromZero) {
  EXPECT_EQ(round_saturating<int>(2.5), 3);
  EXPECT_EQ(round_saturating<int>(-2.5), -3);
  EXPECT_EQ(round_saturating<int>(2.4999f), 2);
  // Rounding leaves 300, then the cast clamps it to 255.
  EXPECT_EQ(round_saturating<std::uint8_t>(300.0), 255);
  EXPECT_EQ(round_saturating<int>(std::nan("")), 0);
}

}  // namespace
}  // namespace orvena
