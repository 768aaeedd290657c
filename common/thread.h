// Named threads whose faults come back as values, and the real-time
// scheduling request of the audio threads.
//
//   auto thread = Thread::spawn("orvena-pipeline", [&] { run_pipeline(...); });
//   if (!thread) return Error("Failed to spawn pipeline thread", thread.error());
//   ...
//   (void)thread->join();   // a fault of the body comes back here
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "common/error.h"

namespace orvena {

class Thread {
 public:
  // Starts `body` on a new thread, at normal scheduling whatever the
  // caller's. Linux keeps 15 bytes of a thread's name, so the OS name is
  // truncated; current_thread_name() keeps the full one.
  // An exception escaping `body` ends the thread and is returned by join().
  static Expected<Thread> spawn(std::string name, std::function<void()> body);

  Thread() = default;
  Thread(Thread&&) noexcept = default;
  Thread& operator=(Thread&& other) noexcept;
  ~Thread();  // joins a thread that was not joined

  bool joinable() const { return thread_.joinable(); }
  const std::string& name() const { return name_; }
  // Waits for the body; an error when the body ended by an exception.
  Status join();

 private:
  struct Outcome;
  std::string name_;
  std::thread thread_;
  std::shared_ptr<Outcome> outcome_;
};

// The full name given to Thread::spawn, or "" for other threads.
std::string_view current_thread_name();

// Asks for first-in-first-out real-time scheduling of the calling thread.
// Refused without the privilege (as in CI); callers go on without it.
Status request_realtime_priority(int priority);

namespace testing {
// Makes the next `count` calls of Thread::spawn whose thread name starts
// with `name_prefix` fail, as when the system is out of threads.
void fail_next_spawns(int count, std::string name_prefix = "");
}  // namespace testing

}  // namespace orvena
