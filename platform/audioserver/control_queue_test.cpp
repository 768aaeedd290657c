/*
 * Checks when and on which thread posted work runs in each queue mode.
 */
#include "platform/audioserver/control_queue.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace orvena::audioserver {
namespace {

TEST(ControlQueue, CallerRunsWorkOnlyWhenAskedInOrder) {
  ControlQueue queue(ControlQueue::Mode::CallerRuns);
  std::vector<int> ran;
  queue.post([&] { ran.push_back(1); });
  queue.post([&] {
    ran.push_back(2);
    queue.post([&] { ran.push_back(3); });
  });
  EXPECT_TRUE(ran.empty());
  // Item 2 posts item 3 mid-drain; the loop looks at the deque again after each item, so the count
  // is 3.
  EXPECT_EQ(queue.run_pending(), 3u);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

TEST(ControlQueue, OwnThreadRunsWorkAwayFromThePoster) {
  ControlQueue queue(ControlQueue::Mode::OwnThread);
  std::vector<std::thread::id> threads;
  for (int i = 0; i < 3; ++i) queue.post([&] { threads.push_back(std::this_thread::get_id()); });
  // Also orders the workers' writes before the reads below: busy_ is cleared under the mutex this
  // wait takes.
  queue.wait_idle();
  ASSERT_EQ(threads.size(), 3u);
  for (const auto& id : threads) EXPECT_NE(id, std::this_thread::get_id());
}

}  // namespace
}  // namespace orvena::audioserver
