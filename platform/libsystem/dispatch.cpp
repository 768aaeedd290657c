/*
 * Queues C-style callbacks and runs them in order, either on one background thread or, while held,
 * on the thread that asks for it. dispatch_async_f pushes into a process-wide WorkQueue, and the
 * functions in orvena::platform steer that same queue. One mutex guards its items and flags, and
 * one condition variable signals their changes to both the worker and wait_idle. Callbacks run
 * with the mutex released, so they may queue more work.
 */
#include "platform/libsystem/dispatch.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

struct dispatch_queue_s {
  int priority;
};

namespace {

struct WorkItem {
  void* context;
  dispatch_function_t work;
};

// One serial worker for every global queue. Leaked on purpose: work may be
// queued from static destructors, and the worker thread must never meet a
// destroyed queue.
class WorkQueue {
 public:
  // The worker thread starts with the first item queued while not held, so a process that holds
  // from the start and never releases creates no thread.
  void push(WorkItem item) {
    std::lock_guard lock(mutex_);
    items_.push_back(item);
    if (!held_) start_worker_locked();
    changed_.notify_all();
  }

  // Holding doesn't interrupt an item the worker has already begun.
  void hold(bool held) {
    std::lock_guard lock(mutex_);
    held_ = held;
    if (!held_ && !items_.empty()) start_worker_locked();
    changed_.notify_all();
  }

  // Looks at the queue again after each item, so work queued by an item runs in this same call and
  // is counted. An item that keeps queuing itself would keep this from returning.
  std::size_t run_held() {
    std::size_t ran = 0;
    while (auto item = pop_held()) {
      item->work(item->context);
      ++ran;
    }
    return ran;
  }

  void wait_idle() {
    std::unique_lock lock(mutex_);
    // Returns at once while held, since the worker would not drain the items. Checking running_ as
    // well covers the last item, which has left the queue but not yet finished.
    changed_.wait(lock, [&] { return held_ || (items_.empty() && !running_); });
  }

 private:
  std::optional<WorkItem> pop_held() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    WorkItem item = items_.front();
    items_.pop_front();
    return item;
  }

  // The caller holds mutex_, which keeps two pushes from starting two workers.
  void start_worker_locked() {
    if (worker_started_) return;
    worker_started_ = true;
    std::thread([this] { run_worker(); }).detach();
  }

  void run_worker() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return !held_ && !items_.empty(); });
      WorkItem item = items_.front();
      items_.pop_front();
      // Set before the unlock; otherwise wait_idle could see an empty queue while this item is
      // still running.
      running_ = true;
      lock.unlock();
      item.work(item.context);
      lock.lock();
      running_ = false;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<WorkItem> items_;
  bool held_ = false;
  bool running_ = false;
  bool worker_started_ = false;
};

WorkQueue& work_queue() {
  static WorkQueue* queue = new WorkQueue;
  return *queue;
}

dispatch_queue_s g_global_queues[3] = {{DISPATCH_QUEUE_PRIORITY_LOW},
                                       {DISPATCH_QUEUE_PRIORITY_DEFAULT},
                                       {DISPATCH_QUEUE_PRIORITY_HIGH}};

}  // namespace

extern "C" dispatch_queue_t dispatch_get_global_queue(std::intptr_t identifier, std::uintptr_t) {
  if (identifier < 0) return &g_global_queues[0];
  if (identifier > 0) return &g_global_queues[2];
  return &g_global_queues[1];
}

extern "C" void dispatch_async_f(dispatch_queue_t, void* context, dispatch_function_t work) {
  work_queue().push({context, work});
}

namespace orvena::platform {

void hold_dispatch_work(bool hold) { work_queue().hold(hold); }
std::size_t run_held_dispatch_work() { return work_queue().run_held(); }
void wait_for_dispatch_work() { work_queue().wait_idle(); }

}  // namespace orvena::platform
