/*
 * Samples cumulative CPU time from /proc and prints what was used between two samples.
 * ThreadCpu::now reads the stat files and adds up the seconds under the names found in comm.
 * print_since runs on the later sample, subtracts the earlier one name by name and divides by the
 * wall time passed in, which must not be zero.
 */
#include "app/bench/thread_cpu.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace orvena::bench {
namespace {

// User and system CPU seconds of a process's or a thread's stat file.
double cpu_seconds(const std::filesystem::path& stat) {
  std::ifstream file(stat);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The name in parentheses may itself hold spaces or ')', so parsing starts after the last one.
  // An unreadable file leaves the text empty and counts as 0.0 seconds.
  const auto paren = text.rfind(')');
  if (paren == std::string::npos) return 0.0;
  std::istringstream fields(text.substr(paren + 2));
  std::string field;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  // Counting starts at 3 because the pid and the name, fields 1 and 2, are already cut off.
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  // At 100 ticks per second, 150 user and 50 system ticks give 2.0 seconds.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

bool bench_thread(const std::string& name) {
  return name == "test-pulse" || name == "bench-probe" || name.starts_with("sound_server_");
}

std::string comm(const std::filesystem::path& folder) {
  std::ifstream file(folder / "comm");
  std::string name;
  std::getline(file, name);
  return name;
}

}  // namespace

ThreadCpu ThreadCpu::now(const std::vector<pid_t>& server_processes) {
  ThreadCpu cpu;
  cpu.process_ = cpu_seconds("/proc/self/stat");
  for (pid_t pid : server_processes) {
    const std::filesystem::path folder = "/proc/" + std::to_string(pid);
    cpu.server_[comm(folder)] += cpu_seconds(folder / "stat");
  }
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    // Threads that share a name are summed into one entry, as the map has no thread ids.
    cpu.threads_[comm(entry.path())] += cpu_seconds(entry.path() / "stat");
  }
  return cpu;
}

void ThreadCpu::print_since(const ThreadCpu& before, double wall_seconds) const {
  auto percent = [&](double now, double then) { return 100.0 * (now - then) / wall_seconds; };
  std::printf("cpu (%% of one core over %.0f s): process %.2f %%; sound server:", wall_seconds,
              percent(process_, before.process_));
  for (const auto& [name, seconds] : server_) {
    const auto then = before.server_.find(name);
    std::printf(" %s %.2f %%", name.c_str(), percent(seconds, then == before.server_.end() ? 0.0 : then->second));
  }
  std::printf("\n");
  double program = 0.0;
  double pipeline = 0.0;
  for (const auto& [name, seconds] : threads_) {
    const auto then = before.threads_.find(name);
    const double used = percent(seconds, then == before.threads_.end() ? 0.0 : then->second);
    // Also drops a name whose sum fell because one of its threads ended between the samples.
    if (used <= 0.0) continue;
    std::printf("  thread %-16s %6.2f %%%s\n", name.c_str(), used, bench_thread(name) ? " (the bench's)" : "");
    if (bench_thread(name)) continue;
    program += used;
    if (name == "orvena-pipeline") pipeline = used;
  }
  std::printf("  the program's threads %.2f %%: the processing thread %.2f %%, all the others %.2f %%\n", program,
              pipeline, program - pipeline);
}

}  // namespace orvena::bench
