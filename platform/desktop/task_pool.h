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
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvena::desktop {

class TaskPool {
 public:
  TaskPool(unsigned workers, std::string thread_name);
  // Lets the running tasks end and drops the ones not started.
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
  void run_worker();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace orvena::desktop
