// Linked into every test binary. CTest reports a hung test binary only as
// "Timeout", with nothing of what hung (the brief output prints failures
// alone). When CTest gives the binary a limit through ORVENA_TEST_WATCHDOG_SECONDS,
// a thread of its own ends it a little before that limit instead: it names
// the test that was running, prints where every thread stood (through gdb,
// when it is installed) and exits with a failure.
#include <gtest/gtest.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

extern char** environ;

namespace {

// What the watching thread shares with the test's listener. It is never
// destroyed: the thread is detached and may still wait on it while the
// program's static destructors run.
struct Watch {
  explicit Watch(std::chrono::seconds limit) : limit(limit) {}
  const std::chrono::seconds limit;
  std::mutex mutex;
  std::condition_variable changed;
  bool ended = false;
  std::string running;
};

void print_stacks() {
  // gdb attaches as a child of the process it reads.
  (void)prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  const std::string pid = std::to_string(getpid());
  const char* argv[] = {"gdb", "-nx", "-batch", "-p", pid.c_str(), "-ex", "thread apply all bt", nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  pid_t child = -1;
  const int spawned = posix_spawnp(&child, "gdb", &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    std::fprintf(stderr, "(gdb is not installed: no stacks)\n");
    return;
  }
  waitpid(child, nullptr, 0);
}

void watch(Watch& watch) {
  std::unique_lock lock(watch.mutex);
  if (watch.changed.wait_for(lock, watch.limit, [&] { return watch.ended; })) return;
  const std::string test = watch.running.empty() ? "(between tests)" : watch.running;
  lock.unlock();
  std::fprintf(stderr, "\nThe test binary has run for %lld s, near its limit; running: %s\n",
               static_cast<long long>(watch.limit.count()), test.c_str());
  print_stacks();
  std::fprintf(stderr, "Stopped by the watchdog while %s ran\n", test.c_str());
  std::fflush(stderr);
  std::_Exit(124);
}

class Watchdog final : public ::testing::EmptyTestEventListener {
 public:
  explicit Watchdog(std::chrono::seconds limit) : watch_(*new Watch(limit)) {}

  void OnTestProgramStart(const ::testing::UnitTest&) override {
    Watch& shared = watch_;
    std::thread thread([&shared] { watch(shared); });
    // Named apart from the program: tests count the threads named like it.
    pthread_setname_np(thread.native_handle(), "test-watchdog");
    thread.detach();
  }
  void OnTestProgramEnd(const ::testing::UnitTest&) override {
    {
      std::lock_guard lock(watch_.mutex);
      watch_.ended = true;
    }
    watch_.changed.notify_all();
  }
  void OnTestStart(const ::testing::TestInfo& test) override {
    std::lock_guard lock(watch_.mutex);
    watch_.running = std::string(test.test_suite_name()) + "." + test.name();
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    std::lock_guard lock(watch_.mutex);
    watch_.running.clear();
  }

 private:
  Watch& watch_;
};

[[maybe_unused]] const bool installed = [] {
  const char* seconds = std::getenv("ORVENA_TEST_WATCHDOG_SECONDS");
  if (seconds == nullptr || std::atoi(seconds) <= 0) return false;
  ::testing::UnitTest::GetInstance()->listeners().Append(new Watchdog(std::chrono::seconds(std::atoi(seconds))));
  return true;
}();

}  // namespace
