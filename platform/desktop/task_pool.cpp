/*
 * Pool and workers meet in a single queue guarded by its mutex: posting appends a task and wakes
 * one worker, which takes the front task out and runs it with the lock released. Destruction
 * raises the stop flag, empties the queue and wakes every worker, so each leaves its loop when it
 * next looks.
 */
#include "platform/desktop/task_pool.h"

#include <algorithm>
#include <pthread.h>

namespace orvena::desktop {

TaskPool::TaskPool(unsigned workers, std::string thread_name) {
  const std::string os_name = thread_name.substr(0, 15);  // Linux keeps 15 bytes
  for (unsigned i = 0; i < workers; ++i) {
    workers_.emplace_back([queue = queue_, os_name] {
      pthread_setname_np(pthread_self(), os_name.c_str());
      run_worker(queue);
    });
  }
}

TaskPool::~TaskPool() {
  {
    std::lock_guard lock(queue_->mutex);
    queue_->stopping = true;
    queue_->tasks.clear();
  }
  queue_->wake.notify_all();
  for (std::thread& worker : workers_) {
    // Joining the current thread throws, and an exception leaving a destructor ends the program.
    if (worker.get_id() == std::this_thread::get_id()) {
      worker.detach();  // ends by itself once its task returns
    } else {
      worker.join();
    }
  }
}

void TaskPool::post(std::function<void()> task) {
  {
    std::lock_guard lock(queue_->mutex);
    if (queue_->stopping) return;
    queue_->tasks.push_back(std::move(task));
  }
  queue_->wake.notify_one();
}

// The hardware count may be 0 when unknown, which gives 4; 16 gives 16.
unsigned TaskPool::default_workers() { return std::max(4u, std::thread::hardware_concurrency()); }

void TaskPool::run_worker(const std::shared_ptr<Queue>& queue) {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(queue->mutex);
      queue->wake.wait(lock, [&] { return queue->stopping || !queue->tasks.empty(); });
      if (queue->stopping) return;
      task = std::move(queue->tasks.front());
      queue->tasks.pop_front();
    }
    try {
      task();
    } catch (...) {
    }
  }
}

}  // namespace orvena::desktop
