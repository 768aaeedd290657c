#include "platform/desktop/task_pool.h"

#include <algorithm>
#include <pthread.h>

namespace orvena::desktop {

TaskPool::TaskPool(unsigned workers, std::string thread_name) {
  const std::string os_name = thread_name.substr(0, 15);  // Linux keeps 15 bytes
  for (unsigned i = 0; i < workers; ++i) {
    workers_.emplace_back([this, os_name] {
      pthread_setname_np(pthread_self(), os_name.c_str());
      run_worker();
    });
  }
}

TaskPool::~TaskPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

void TaskPool::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
}

unsigned TaskPool::default_workers() { return std::max(4u, std::thread::hardware_concurrency()); }

void TaskPool::run_worker() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      task();
    } catch (...) {
    }
  }
}

}  // namespace orvena::desktop
