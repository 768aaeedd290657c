// Test support: counts heap allocations and blocking lock waits made inside a
// RealtimeScope, on any thread. Link the `orvena_alloc_counter` library into
// the test binary; it replaces the global operator new and wraps
// pthread_mutex_lock and the read-write lock calls (try-locks are allowed on
// real-time threads and not counted).
//
//   const auto before = realtime_allocation_count();
//   const auto locks = realtime_lock_count();
//   run_a_second_of_audio();
//   EXPECT_EQ(realtime_allocation_count(), before);
//   EXPECT_EQ(realtime_lock_count(), locks);
//
// Under ThreadSanitizer, which wraps the lock calls itself, locks are not
// counted (realtime_lock_count() stays 0 and realtime_locks_counted() says so).
#pragma once

#include <cstdint>

namespace orvena::testing {

std::uint64_t realtime_allocation_count();
std::uint64_t realtime_lock_count();
bool realtime_locks_counted();

}  // namespace orvena::testing
