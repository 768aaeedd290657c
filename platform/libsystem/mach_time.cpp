/*
 * Answers mach_absolute_time from one of two sources: the system's monotonic clock, or a counter
 * that moves only when told. An atomic flag picks the source on each read, so switching takes
 * effect from the next call without a lock.
 */
#include "platform/libsystem/mach_time.h"

#include <atomic>
#include <ctime>

namespace {

// The stepped clock is read on I/O threads while a test thread advances it.
std::atomic<bool> g_stepped{false};
std::atomic<std::uint64_t> g_stepped_now{0};

std::uint64_t monotonic_nanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // For example, 2 s and 5 ns give 2'000'000'005.
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

}  // namespace

extern "C" std::uint64_t mach_absolute_time(void) {
  if (g_stepped.load(std::memory_order_acquire)) return g_stepped_now.load(std::memory_order_acquire);
  return monotonic_nanoseconds();
}

extern "C" kern_return_t mach_timebase_info(mach_timebase_info_t info) {
  info->numer = 1;
  info->denom = 1;
  return KERN_SUCCESS;
}

namespace orvena::platform {

void use_stepped_host_clock(std::uint64_t start) {
  // The start value is stored before the flag, so a reader that sees the flag set also sees this
  // start and not an older counter value.
  g_stepped_now.store(start, std::memory_order_release);
  g_stepped.store(true, std::memory_order_release);
}

void advance_stepped_host_clock(std::uint64_t ticks) {
  // While the real clock is in use this moves only the hidden counter, which the next
  // use_stepped_host_clock overwrites.
  g_stepped_now.fetch_add(ticks, std::memory_order_acq_rel);
}

void use_real_host_clock() { g_stepped.store(false, std::memory_order_release); }

bool host_clock_is_stepped() { return g_stepped.load(std::memory_order_acquire); }

}  // namespace orvena::platform
