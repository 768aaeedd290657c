// Inside the scope subnormal operands and results are zero; outside, and
// after nested scopes end, the thread's own mode is back.
#include "common/flush_denormals.h"

#include <gtest/gtest.h>

#include <limits>

namespace orvena {
namespace {

// Through volatile, so the compiler cannot fold the arithmetic.
float times_one(float v) {
  volatile float x = v;
  volatile float one = 1.0f;
  return x * one;
}

float half_of_smallest_normal() {
  volatile float x = std::numeric_limits<float>::min();
  return x * 0.5f;
}

TEST(FlushDenormals, FlushesInsideTheScopeAndRestoresTheModeAfter) {
  const float subnormal = std::numeric_limits<float>::denorm_min() * 1000.0f;
  constexpr unsigned kControl = ~0x3Fu;  // the mode bits, not the sticky exception flags
  const unsigned before = _mm_getcsr() & kControl;
  ASSERT_EQ(times_one(subnormal), subnormal);
  {
    FlushDenormals flush;
    EXPECT_EQ(times_one(subnormal), 0.0f);        // operand taken as zero
    EXPECT_EQ(half_of_smallest_normal(), 0.0f);   // result flushed
    EXPECT_EQ(times_one(1e-30f), 1e-30f);         // normal values untouched
    {
      FlushDenormals nested;
      EXPECT_EQ(times_one(subnormal), 0.0f);
    }
    EXPECT_EQ(times_one(subnormal), 0.0f);
  }
  EXPECT_EQ(_mm_getcsr() & kControl, before);
  EXPECT_EQ(times_one(subnormal), subnormal);
  EXPECT_GT(half_of_smallest_normal(), 0.0f);
}

}  // namespace
}  // namespace orvena
