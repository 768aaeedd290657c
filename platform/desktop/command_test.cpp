/*
 * Races eight threads for one Reply, and gives TaskPool tasks that block or throw. Latches order
 * the steps, so the results do not rest on timing.
 */
#include "platform/desktop/command.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

#include "platform/desktop/task_pool.h"

namespace orvena::desktop {
namespace {

TEST(Reply, AnsweredExactlyOnceWhateverTheRace) {
  std::mutex mutex;
  std::vector<std::string> delivered;
  Reply reply([&](bool ok, std::string text) {
    std::lock_guard lock(mutex);
    delivered.push_back((ok ? "ok:" : "error:") + text);
  });
  std::atomic<int> winners{0};
  // Holds the threads back until the eighth arrives, so that their answers really compete; even
  // numbers answer ok, odd ones error.
  std::latch start(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      const bool first = i % 2 == 0 ? reply.ok(std::to_string(i)) : reply.error(std::to_string(i));
      if (first) winners.fetch_add(1);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_EQ(delivered.size(), 1u);
  EXPECT_TRUE(reply.answered());
}

TEST(TaskPool, RunsBlockingTasksSideBySide) {
  TaskPool pool(4, "test-task");
  // Each task waits for all four: this finishes only if they run at once.
  std::latch all_running(4);
  std::latch done(4);
  for (int i = 0; i < 4; ++i) {
    pool.post([&] {
      all_running.arrive_and_wait();
      done.count_down();
    });
  }
  // The tasks use both latches by reference, so the test must not return before all four have
  // counted down.
  done.wait();
}

TEST(TaskPool, AThrowingTaskDoesNotStopTheWorker) {
  TaskPool pool(1, "test-task");
  std::latch done(1);
  pool.post([] { throw std::runtime_error("body failed"); });
  // With a single worker, this task runs only if that worker outlived the exception before it.
  pool.post([&] { done.count_down(); });
  done.wait();
}

}  // namespace
}  // namespace orvena::desktop
