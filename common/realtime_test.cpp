#include "common/realtime.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "common/testing/alloc_counter.h"

namespace orvena {
namespace {

int* volatile g_keep;  // stops the compiler from eliding the test allocations

TEST(RealtimeScope, CountsAllocationsInsideScopesOnAnyThread) {
  const auto before = testing::realtime_allocation_count();
  auto outside = std::make_unique<int>(1);  // not counted
  g_keep = outside.get();
  std::thread worker([] {
    RealtimeScope rt;
    auto inside = std::make_unique<int>(2);  // counted
    g_keep = inside.get();
  });
  worker.join();
  EXPECT_EQ(testing::realtime_allocation_count(), before + 1);
  EXPECT_FALSE(in_realtime_scope());
}

}  // namespace
}  // namespace orvena
