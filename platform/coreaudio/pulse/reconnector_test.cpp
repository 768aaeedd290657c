#include "platform/coreaudio/pulse/reconnector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace orvena::coreaudio::pulse {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool eventually(const std::function<bool()>& condition) {
  const auto deadline = Clock::now() + 10s;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A server that answers and refuses is not asked every `retry` forever: the
// waits double. (Lower bounds only: a loaded machine only makes them longer.)
TEST(Reconnector, RefusalsBackOffDoublingTheWait) {
  constexpr auto kRetry = 20ms;
  std::mutex mutex;
  std::vector<Clock::time_point> attempts;
  Reconnector reconnector("orvena-test-back",
                          {.lost = [] {},
                           .attempt =
                               [&] {
                                 std::lock_guard lock(mutex);
                                 attempts.push_back(Clock::now());
                                 return Reconnector::Attempt::kRefused;
                               }},
                          kRetry);
  const auto lost_at = Clock::now();
  reconnector.connection_lost();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return attempts.size() >= 5;
  }));
  reconnector.stop();
  std::lock_guard lock(mutex);
  EXPECT_GE(attempts[0] - lost_at, kRetry);
  for (std::size_t i = 1; i < 5; ++i) EXPECT_GE(attempts[i] - attempts[i - 1], kRetry * (1 << i)) << i;
}

// An attempt whose own connection fails as it goes tells a loss; the next
// attempt succeeds. That loss was of what the attempts replace: what came
// back is not dropped for it.
TEST(Reconnector, ALossToldByAFailedAttemptDoesNotTearDownTheNextSuccess) {
  std::atomic<int> lost{0};
  std::atomic<int> attempts{0};
  Reconnector* self = nullptr;
  Reconnector reconnector("orvena-test-back",
                          {.lost = [&] { lost.fetch_add(1); },
                           .attempt =
                               [&] {
                                 if (attempts.fetch_add(1) > 0) return Reconnector::Attempt::kBack;
                                 self->connection_lost();
                                 return Reconnector::Attempt::kServerAway;
                               }},
                          5ms);
  self = &reconnector;
  reconnector.connection_lost();
  ASSERT_TRUE(eventually([&] { return attempts.load() == 2; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(lost.load(), 1);
  EXPECT_EQ(attempts.load(), 2);

  // A loss of what came back is one.
  reconnector.connection_lost();
  EXPECT_TRUE(eventually([&] { return lost.load() == 2 && attempts.load() == 3; }));
}

TEST(Reconnector, NothingRunsOnceStoppedAndLaterLossesAreIgnored) {
  std::atomic<int> lost{0};
  std::atomic<bool> inside{false};
  std::atomic<bool> finished{false};
  Reconnector reconnector("orvena-test-back",
                          {.lost =
                               [&] {
                                 lost.fetch_add(1);
                                 inside.store(true);
                                 std::this_thread::sleep_for(50ms);
                                 finished.store(true);
                               },
                           .attempt = [] { return Reconnector::Attempt::kServerAway; }},
                          5ms);
  reconnector.connection_lost();
  ASSERT_TRUE(eventually([&] { return inside.load(); }));
  reconnector.stop();
  EXPECT_TRUE(finished.load()) << "stop waits for the handler that runs";
  reconnector.connection_lost();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(lost.load(), 1);
}

}  // namespace
}  // namespace orvena::coreaudio::pulse
