// Where the audio server does its control work (configuration changes that a
// plug-in requested, property-change notifications): on a thread of its own
// in real-time mode, or on the thread that calls run_pending in stepped mode,
// so tests decide exactly when it happens.
//
//   ControlQueue queue(ControlQueue::Mode::OwnThread);
//   queue.post([&] { perform_change(); });
//   queue.wait_idle();
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "common/thread.h"

namespace orvena::audioserver {

class ControlQueue {
 public:
  enum class Mode { OwnThread, CallerRuns };

  explicit ControlQueue(Mode mode);
  ~ControlQueue();  // runs nothing more; joins the thread
  ControlQueue(const ControlQueue&) = delete;
  ControlQueue& operator=(const ControlQueue&) = delete;

  void post(std::function<void()> work);
  // CallerRuns: runs what is queued, and what that queues in turn, on the
  // calling thread. Returns how many items ran.
  std::size_t run_pending();
  // Waits until everything posted so far has run (OwnThread), or runs it (CallerRuns).
  void wait_idle();

 private:
  void run_thread();

  Mode mode_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> work_;
  bool busy_ = false;
  bool stopping_ = false;
  Thread thread_;
};

}  // namespace orvena::audioserver
