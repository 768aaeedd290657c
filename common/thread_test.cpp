#include "common/thread.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <stdexcept>

namespace orvena {
namespace {

TEST(Thread, NamesTheThreadAndTruncatesTheOsName) {
  std::string full;
  char os_name[32] = {};
  auto thread = Thread::spawn("orvena-rx-pipeline", [&] {
    full = std::string(current_thread_name());
    pthread_getname_np(pthread_self(), os_name, sizeof os_name);
  });
  ASSERT_TRUE(thread);
  ASSERT_TRUE(thread->join());
  EXPECT_EQ(full, "orvena-rx-pipeline");
  EXPECT_STREQ(os_name, "orvena-rx-pipel");
}

TEST(Thread, FaultComesBackFromJoin) {
  auto thread = Thread::spawn("orvena-test", [] { throw std::runtime_error("boom"); });
  ASSERT_TRUE(thread);
  const Status joined = thread->join();
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().chain(), "thread orvena-test ended by a fault: boom");
}

TEST(Thread, InjectedSpawnFailureRunsNothing) {
  testing::fail_next_spawns(1);
  bool ran = false;
  auto failed = Thread::spawn("orvena-test", [&] { ran = true; });
  EXPECT_FALSE(failed);
  auto next = Thread::spawn("orvena-test", [&] { ran = true; });
  ASSERT_TRUE(next);
  ASSERT_TRUE(next->join());
  EXPECT_TRUE(ran);

  testing::fail_next_spawns(1, "orvena-pipe");  // only the named thread fails
  auto other = Thread::spawn("orvena-io", [] {});
  auto named = Thread::spawn("orvena-pipeline", [] {});
  auto again = Thread::spawn("orvena-pipeline", [] {});
  EXPECT_TRUE(other && !named && again);
}

TEST(Thread, RealtimeRequestFailsCleanlyWithoutPrivilege) {
  // Unprivileged (as in CI) this is refused; privileged it succeeds. Either
  // way the caller gets a value, never a crash.
  auto thread = Thread::spawn("orvena-rt", [] {
    const Status status = request_realtime_priority(75);
    if (!status) {
      EXPECT_EQ(status.error().message(), "cannot set real-time priority");
    }
  });
  ASSERT_TRUE(thread);
  ASSERT_TRUE(thread->join());
}

// A thread that a real-time thread starts for ordinary work (a reconnection
// started from a sound server client's loop) runs at normal priority.
TEST(Thread, AThreadStartedFromARealtimeThreadRunsAtNormalPriority) {
  int policy = -1;
  bool realtime_parent = false;
  auto parent = Thread::spawn("orvena-rt", [&] {
    realtime_parent = static_cast<bool>(request_realtime_priority(80));
    if (!realtime_parent) return;
    auto child = Thread::spawn("orvena-child", [&] {
      sched_param param{};
      pthread_getschedparam(pthread_self(), &policy, &param);
    });
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->join());
  });
  ASSERT_TRUE(parent);
  ASSERT_TRUE(parent->join());
  if (!realtime_parent) GTEST_SKIP() << "no real-time priority here";
  EXPECT_EQ(policy, SCHED_OTHER);
}

}  // namespace
}  // namespace orvena
