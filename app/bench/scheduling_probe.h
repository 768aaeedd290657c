// How late the machine lets a real-time thread run: on each CPU a thread at
// the feed's priority that does nothing but wake every millisecond, and
// counts how late each wake-up came. What it sees no program thread on that
// CPU escapes either, so a glitch of the sound server at the moment of a
// long one is the machine's, not the design's; a stall seen on one CPU alone
// is a CPU the machine took away (a virtual machine's host running something
// else), not a thread of ours that hogged it. Bench code.
//
//   SchedulingProbe probe(80);
//   ...
//   probe.print();
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace orvena::bench {

class SchedulingProbe {
 public:
  explicit SchedulingProbe(int realtime_priority);
  ~SchedulingProbe();
  SchedulingProbe(const SchedulingProbe&) = delete;
  SchedulingProbe& operator=(const SchedulingProbe&) = delete;

  // The wake-ups so far by lateness, and when the late ones (5 ms or more)
  // came, in seconds since the probe started, and on which CPU.
  void print() const;

 private:
  static constexpr std::array<double, 6> kBoundsMs{1, 2, 5, 10, 20, 50};
  static constexpr std::size_t kMaxNoted = 4096;
  struct Late {
    double at_s;
    double late_ms;
  };
  // One CPU's thread and what it saw.
  struct Lane {
    explicit Lane(int cpu) : cpu(cpu), late(kMaxNoted) {}
    int cpu;
    std::array<std::atomic<std::uint64_t>, kBoundsMs.size() + 1> counts{};
    std::atomic<double> longest_ms{0.0};
    std::atomic<bool> realtime{false};
    // Written by the lane's thread before `noted` counts them.
    std::vector<Late> late;
    std::atomic<std::size_t> noted{0};
    std::thread thread;
  };
  void run(Lane& lane, int realtime_priority);

  std::atomic<bool> stop_{false};
  std::vector<std::unique_ptr<Lane>> lanes_;
};

}  // namespace orvena::bench
