// Test support: counts heap allocations made inside a RealtimeScope, on any
// thread. Link the `orvena_alloc_counter` library into the test binary; it
// replaces the global operator new.
//
//   const auto before = realtime_allocation_count();
//   run_a_second_of_audio();
//   EXPECT_EQ(realtime_allocation_count(), before);
#pragma once

#include <cstdint>

namespace orvena::testing {

std::uint64_t realtime_allocation_count();

}  // namespace orvena::testing
