/*
 * Starts named threads whose escaping exceptions are kept and handed back by join(). spawn() wraps
 * the body in a lambda that sets the thread's name and scheduling, runs the body and records a
 * fault in an Outcome shared with the Thread object. join() reads that record after the underlying
 * thread has ended; move assignment and the destructor go through join() too. A mutex-guarded
 * counter lets tests make chosen spawns fail.
 */
#include "common/thread.h"

#include <atomic>
#include <cstring>
#include <exception>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <system_error>

namespace orvena {
namespace {

thread_local std::string t_thread_name;
// Test hook: spawns still to fail, for names with this prefix.
struct InjectedFailures {
  std::mutex mutex;
  int count = 0;
  std::string name_prefix;
};

InjectedFailures& injected() {
  static InjectedFailures failures;
  return failures;
}

bool injected_failure(const std::string& name) {
  InjectedFailures& failures = injected();
  std::lock_guard lock(failures.mutex);
  // Searching backwards from position 0 can match only at the start of the name, so this is a
  // prefix test. A name that does not match leaves the count untouched.
  if (failures.count == 0 || name.rfind(failures.name_prefix, 0) != 0) return false;
  --failures.count;
  return true;
}

}  // namespace

struct Thread::Outcome {
  std::string fault;  // empty when the body returned normally
  bool faulted = false;
};

Expected<Thread> Thread::spawn(std::string name, std::function<void()> body) {
  if (injected_failure(name)) return Error("cannot spawn thread " + name, Error("Resource temporarily unavailable"));

  Thread thread;
  thread.name_ = std::move(name);
  thread.outcome_ = std::make_shared<Outcome>();
  try {
    // The lambda holds its own name and a share of the outcome, not a pointer to the Thread, which
    // may be moved while the body runs.
    thread.thread_ = std::thread([name = thread.name_, outcome = thread.outcome_, body = std::move(body)] {
      t_thread_name = name;
      // Linux allows 16 bytes including the terminator and rejects a longer name outright instead
      // of cutting it.
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      // A new thread inherits its creator's scheduling: one started from a
      // real-time thread (a sound server client's loop) would do its
      // ordinary work at that priority. Threads that need real time ask for
      // it themselves (request_realtime_priority).
      const sched_param normal{};
      pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
      try {
        body();
      } catch (const std::exception& e) {
        // An exception leaving a std::thread's function would terminate the process, so it becomes
        // data here.
        outcome->faulted = true;
        outcome->fault = e.what();
      } catch (...) {
        outcome->faulted = true;
        outcome->fault = "unknown exception";
      }
    });
  } catch (const std::system_error& e) {
    return Error("cannot spawn thread " + thread.name_, Error(e.what()));
  }
  return thread;
}

Thread& Thread::operator=(Thread&& other) noexcept {
  // Assigning over a joinable std::thread terminates the process; the old thread is waited for and
  // its fault dropped.
  if (thread_.joinable()) (void)join();
  name_ = std::move(other.name_);
  thread_ = std::move(other.thread_);
  outcome_ = std::move(other.outcome_);
  return *this;
}

Thread::~Thread() {
  if (thread_.joinable()) (void)join();
}

Status Thread::join() {
  if (!thread_.joinable()) return Error("thread " + name_ + " is not running");
  thread_.join();
  // No lock is needed: the join above orders the body's writes before this read.
  if (outcome_->faulted) return Error("thread " + name_ + " ended by a fault", Error(outcome_->fault));
  return {};
}

std::string_view current_thread_name() { return t_thread_name; }

Status request_realtime_priority(int priority) {
  sched_param param{};
  param.sched_priority = priority;
  // The pthread call returns the error number itself, so errno is not consulted.
  const int result = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  if (result != 0) return Error("cannot set real-time priority", Error(std::strerror(result)));
  return {};
}

namespace testing {
void fail_next_spawns(int count, std::string name_prefix) {
  InjectedFailures& failures = injected();
  std::lock_guard lock(failures.mutex);
  failures.count = count;
  failures.name_prefix = std::move(name_prefix);
}
}  // namespace testing

}  // namespace orvena
