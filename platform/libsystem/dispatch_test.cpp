/*
 * Checks both ways of running queued work: held and run by the caller, or handed to the worker
 * thread. The callbacks record a running total and the last thread that ran count_run, and each
 * test resets the total first. The queue and its hold are shared by the whole process, so each
 * test leaves the hold released.
 */
#include "platform/libsystem/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace orvena::platform {
namespace {

std::atomic<int> g_runs{0};
std::atomic<std::thread::id> g_last_thread{};

// The context pointer carries a plain integer to add, so the total shows which items ran.
void count_run(void* context) {
  g_runs.fetch_add(static_cast<int>(reinterpret_cast<std::intptr_t>(context)), std::memory_order_relaxed);
  g_last_thread.store(std::this_thread::get_id());
}

void queue_another(void*) {
  dispatch_async_f(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0), reinterpret_cast<void*>(10),
                   &count_run);
}

TEST(Dispatch, HeldWorkRunsOnlyWhenAskedAndOnTheCaller) {
  g_runs = 0;
  hold_dispatch_work(true);
  dispatch_async_f(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0), reinterpret_cast<void*>(1),
                   &count_run);
  dispatch_async_f(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0), nullptr, &queue_another);
  EXPECT_EQ(g_runs.load(), 0);
  // Work queued by held work runs in the same call.
  EXPECT_EQ(run_held_dispatch_work(), 3u);
  // Three items ran but only two add to the total: 1 directly and 10 from the item that
  // queue_another queued.
  EXPECT_EQ(g_runs.load(), 11);
  EXPECT_EQ(g_last_thread.load(), std::this_thread::get_id());
  hold_dispatch_work(false);
}

TEST(Dispatch, WorkerRunsQueuedWorkOnAnotherThread) {
  g_runs = 0;
  hold_dispatch_work(false);
  dispatch_async_f(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_HIGH, 0), reinterpret_cast<void*>(2),
                   &count_run);
  // Without this wait the checks could run before the worker has reached the item.
  wait_for_dispatch_work();
  EXPECT_EQ(g_runs.load(), 2);
  EXPECT_NE(g_last_thread.load(), std::this_thread::get_id());
}

TEST(Dispatch, ReleasingTheHoldHandsWaitingWorkToTheWorker) {
  g_runs = 0;
  hold_dispatch_work(true);
  dispatch_async_f(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_LOW, 0), reinterpret_cast<void*>(5), &count_run);
  // The item was queued under the hold, so it is this release that starts or wakes the worker for
  // it.
  hold_dispatch_work(false);
  wait_for_dispatch_work();
  EXPECT_EQ(g_runs.load(), 5);
}

}  // namespace
}  // namespace orvena::platform
