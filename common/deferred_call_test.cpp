#include "common/deferred_call.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/realtime.h"
#include "common/testing/alloc_counter.h"

namespace orvena {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(DeferredCall, ARealtimeRaiseNeitherAllocatesNorLocksAndTheWorkRunsElsewhere) {
  std::atomic<int> runs{0};
  std::atomic<bool> on_raising_thread{false};
  const auto raising = std::this_thread::get_id();
  DeferredCall call([&] {
    if (std::this_thread::get_id() == raising) on_raising_thread.store(true);
    runs.fetch_add(1);
  });
  const auto allocations = testing::realtime_allocation_count();
  const auto locks = testing::realtime_lock_count();
  {
    RealtimeScope rt;
    call.raise_rt();
  }
  EXPECT_EQ(testing::realtime_allocation_count(), allocations);
  EXPECT_EQ(testing::realtime_lock_count(), locks);
  EXPECT_TRUE(eventually([&] { return runs.load() == 1; }));
  EXPECT_FALSE(on_raising_thread.load());
}

// Raises that come while the work waits or runs are not lost, and many of
// them cost one more run, not one each.
TEST(DeferredCall, RaisesWhileTheWorkRunsAreCoalescedIntoOneMoreRun) {
  std::atomic<int> runs{0};
  std::atomic<bool> release{false};
  DeferredCall call([&] {
    runs.fetch_add(1);
    while (!release.load()) std::this_thread::sleep_for(1ms);
  });
  call.raise_rt();
  ASSERT_TRUE(eventually([&] { return runs.load() == 1; }));
  for (int i = 0; i < 1000; ++i) call.raise_rt();
  release.store(true);
  EXPECT_TRUE(eventually([&] { return runs.load() == 2; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(runs.load(), 2);
}

// The owner's state may go right after the call: once destroyed, the work
// neither runs on nor starts again, even for a raise still pending.
TEST(DeferredCall, DestructionWaitsForTheWorkAndNothingRunsAfterIt) {
  std::atomic<int> runs{0};
  std::atomic<bool> running{false};
  auto call = std::make_unique<DeferredCall>([&] {
    running.store(true);
    runs.fetch_add(1);
    std::this_thread::sleep_for(100ms);
    running.store(false);
  });
  call->raise_rt();
  ASSERT_TRUE(eventually([&] { return runs.load() == 1; }));
  call->raise_rt();
  call.reset();
  EXPECT_FALSE(running.load());
  const int after = runs.load();
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(runs.load(), after);
}

}  // namespace
}  // namespace orvena
