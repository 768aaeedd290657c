/*
 * Takes posted closures from the front of a deque and runs them with the mutex released, so work
 * may itself post more. One mutex guards the deque and both flags, and one condition variable
 * signals new work, completion and shutdown alike.
 */
#include "platform/audioserver/control_queue.h"

#include <cassert>
#include <utility>

namespace orvena::audioserver {

ControlQueue::ControlQueue(Mode mode) : mode_(mode) {
  if (mode_ != Mode::OwnThread) return;
  auto thread = Thread::spawn("orvena-audioserver-control", [this] { run_thread(); });
  assert(thread && "cannot spawn the audio server's control thread");
  thread_ = std::move(*thread);
}

ControlQueue::~ControlQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  if (thread_.joinable()) (void)thread_.join();
}

void ControlQueue::post(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  work_.push_back(std::move(work));
  changed_.notify_all();
}

std::size_t ControlQueue::run_pending() {
  std::size_t ran = 0;
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard lock(mutex_);
      if (work_.empty()) return ran;
      work = std::move(work_.front());
      work_.pop_front();
    }
    work();
    ++ran;
  }
}

void ControlQueue::wait_idle() {
  if (mode_ == Mode::CallerRuns) {
    run_pending();
    return;
  }
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return work_.empty() && !busy_; });
}

void ControlQueue::run_thread() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !work_.empty(); });
    // Tested before the deque, so shutdown drops work still queued; an item already running
    // finishes first, since the destructor joins.
    if (stopping_) return;
    auto work = std::move(work_.front());
    work_.pop_front();
    // Set under the same lock as the pop, so wait_idle cannot take an empty deque for idle while
    // this item runs.
    busy_ = true;
    lock.unlock();
    work();
    lock.lock();
    busy_ = false;
    changed_.notify_all();
  }
}

}  // namespace orvena::audioserver
