// The host clock: mach_absolute_time and its timebase, as the system offers
// them to an audio-server plug-in. The ticks are nanoseconds of the monotonic
// clock (timebase 1/1, as on x86-64).
//
// Tests and the audio server's stepped mode replace the clock by one that moves
// only when told, so clock-driven code runs deterministically:
//
//   orvena::platform::use_stepped_host_clock(1'000'000);
//   orvena::platform::advance_stepped_host_clock(20'833);
//
// The clock is process-wide state in a shared library, so a plug-in loaded
// with dlopen reads the same clock as the host that loaded it.
#pragma once

#include <cstdint>

extern "C" {

typedef int kern_return_t;
#define KERN_SUCCESS 0

struct mach_timebase_info_data_t {
  std::uint32_t numer;
  std::uint32_t denom;
};
typedef mach_timebase_info_data_t* mach_timebase_info_t;

std::uint64_t mach_absolute_time(void);
kern_return_t mach_timebase_info(mach_timebase_info_t info);
}

namespace orvena::platform {

// From now on mach_absolute_time answers `start` until advanced.
void use_stepped_host_clock(std::uint64_t start);
void advance_stepped_host_clock(std::uint64_t ticks);
// Back to the monotonic clock.
void use_real_host_clock();
bool host_clock_is_stepped();

}  // namespace orvena::platform
