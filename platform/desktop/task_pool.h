// The asynchronous runtime of the commands: a fixed set of worker threads
// running posted tasks in order of arrival, several at a time. Tasks are
// blocking code (devices, joins, HTTP), so each holds its worker until it
// ends; nothing cancels or tracks a task once posted.
//
//   TaskPool pool(4, "orvena-task");
//   pool.post([reply] { reply.ok(run_body()); });
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvena::desktop {

class TaskPool {
 public:
  TaskPool(unsigned workers, std::string thread_name);
  // Lets the running tasks end and drops the ones not started. May run on one
  // of the pool's own workers (a task held the pool's last owner).
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // An exception escaping `task` is swallowed: the caller's reply is what
  // reports a task's failure.
  void post(std::function<void()> task);

  // max(4, hardware threads): async commands block, so a few must be able to
  // wait at once without starving the rest.
  static unsigned default_workers();

 private:
  // Shared with the workers, so one that outlives the pool still finds it.
  struct Queue {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> tasks;
    bool stopping = false;
  };
  static void run_worker(const std::shared_ptr<Queue>& queue);

  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
  std::vector<std::thread> workers_;
};

}  // namespace orvena::desktop
