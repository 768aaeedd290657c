// CPU time of this process's threads and of the sound server's processes,
// from /proc: what the bench reports, by thread and process name, over a
// stretch of a run. Bench code.
//
//   const ThreadCpu before = ThreadCpu::now(server.processes());
//   ...
//   ThreadCpu::now(server.processes()).print_since(before, seconds);
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace orvena::bench {

class ThreadCpu {
 public:
  static ThreadCpu now(const std::vector<pid_t>& server_processes);
  // Per cent of one core since `before`, over `wall_seconds`: the process,
  // each of the server's processes, and every thread of the process by name, the
  // program's own apart from the bench's (its main thread, its recorders'
  // loop "test-pulse", the scheduling probe).
  void print_since(const ThreadCpu& before, double wall_seconds) const;

 private:
  double process_ = 0.0;
  std::map<std::string, double> server_;  // by process name
  std::map<std::string, double> threads_;
};

}  // namespace orvena::bench
