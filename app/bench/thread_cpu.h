// CPU time of this process's threads and of another process, from /proc:
// what the bench reports, by thread name, over a stretch of a run. Bench code.
//
//   const ThreadCpu before = ThreadCpu::now(server_pid);
//   ...
//   ThreadCpu::now(server_pid).print_since(before, seconds);
#pragma once

#include <sys/types.h>

#include <map>
#include <string>

namespace orvena::bench {

class ThreadCpu {
 public:
  static ThreadCpu now(pid_t other_process);
  // Per cent of one core since `before`, over `wall_seconds`: the process,
  // the other process, and every thread of the process by name, the
  // program's own apart from the bench's (its main thread, its recorders'
  // loop "test-pulse", the scheduling probe).
  void print_since(const ThreadCpu& before, double wall_seconds) const;

 private:
  double process_ = 0.0;
  double other_ = 0.0;
  std::map<std::string, double> threads_;
};

}  // namespace orvena::bench
