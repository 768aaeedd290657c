/*
 * Checks that the stepped clock stands still between advances and that the real one doesn't run
 * backwards. The clock choice is process-wide, so the first test switches back to the real clock
 * at its end.
 */
#include "platform/libsystem/mach_time.h"

#include <gtest/gtest.h>

namespace orvena::platform {
namespace {

TEST(MachTime, SteppedClockMovesOnlyWhenAdvanced) {
  use_stepped_host_clock(1'000);
  EXPECT_EQ(mach_absolute_time(), 1'000u);
  EXPECT_EQ(mach_absolute_time(), 1'000u);
  advance_stepped_host_clock(250);
  EXPECT_EQ(mach_absolute_time(), 1'250u);
  use_real_host_clock();
  EXPECT_FALSE(host_clock_is_stepped());
}

TEST(MachTime, RealClockIsMonotonicNanoseconds) {
  use_real_host_clock();
  mach_timebase_info_data_t timebase{};
  ASSERT_EQ(mach_timebase_info(&timebase), KERN_SUCCESS);
  EXPECT_EQ(timebase.numer, 1u);
  EXPECT_EQ(timebase.denom, 1u);
  const auto first = mach_absolute_time();
  // Two reads may return the same nanosecond count, so equality has to pass.
  EXPECT_GE(mach_absolute_time(), first);
}

}  // namespace
}  // namespace orvena::platform
