// How late the machine lets a real-time thread run: a thread at the feed's
// priority that does nothing but wake every millisecond, and counts how late
// each wake-up came. What it sees no program thread escapes either, so a
// glitch of the sound server at the moment of a long one is the machine's,
// not the design's. Bench code.
//
//   SchedulingProbe probe(80);
//   ...
//   probe.print();
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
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
  // came, in seconds since the probe started.
  void print() const;

 private:
  static constexpr std::array<double, 6> kBoundsMs{1, 2, 5, 10, 20, 50};
  static constexpr std::size_t kMaxNoted = 4096;
  void run(int realtime_priority);

  std::atomic<bool> stop_{false};
  std::atomic<bool> realtime_{false};
  std::array<std::atomic<std::uint64_t>, kBoundsMs.size() + 1> counts_{};
  std::atomic<double> longest_ms_{0.0};
  // Late wake-ups (time in s, lateness in ms), written by the probe's thread
  // before `noted_` counts them.
  std::vector<std::pair<double, double>> late_;
  std::atomic<std::size_t> noted_{0};
  std::thread thread_;
};

}  // namespace orvena::bench
