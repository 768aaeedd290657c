// Lock-free counters of one pipeline: levels, timings and drop counters
// written by the pipeline thread and the device callbacks, read by the shell,
// plus a "pipeline stats" log record at most every 5 seconds.
//
//   metrics->input_rms.store(rms, std::memory_order_relaxed);   // pipeline
//   metrics->maybe_log();                                        // pipeline, once per frame
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace orvena::engine {

using MonotonicClock = std::chrono::steady_clock;

// Every cell is independent: writers and readers use relaxed order, and a
// reader may see values of two consecutive frames mixed.
struct AtomicMetrics {
  AtomicMetrics() : last_log(MonotonicClock::now()) {}
  // The first record comes 5 s after `last_logged` (tests pass a past time).
  explicit AtomicMetrics(MonotonicClock::time_point last_logged) : last_log(last_logged) {}

  std::atomic<float> input_rms{0};
  std::atomic<float> output_rms{0};
  std::atomic<std::uint64_t> process_us{0};
  std::atomic<float> cpu_percent{0};
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<std::uint64_t> latency_us{0};
  std::atomic<std::uint64_t> underruns{0};
  std::atomic<std::uint64_t> overruns{0};
  std::atomic<std::uint64_t> trims{0};
  // Every sample that did not reach the listener as it should have, wherever
  // it happened: silence played in its place, and samples never heard.
  // Counted by the engine (output underruns, dropped backlog, trims) and by
  // the devices on their side of the streams (see device_slips.h).
  std::atomic<std::uint64_t> inserted_frames{0};
  std::atomic<std::uint64_t> lost_frames{0};
  // Glitches the devices counted on their side.
  std::atomic<std::uint64_t> device_glitches{0};
  std::atomic<float> drift_ppm{0};
  std::atomic<std::uint32_t> input_rate{0};
  std::atomic<std::uint32_t> output_rate{0};

  // Logs "pipeline stats" when 5 s have passed since the last record, through
  // the real-time log queue. Only try-locks, so the pipeline thread never
  // waits here.
  void maybe_log() noexcept { maybe_log_at(MonotonicClock::now()); }
  void maybe_log_at(MonotonicClock::time_point now) noexcept;

 private:
  std::mutex last_log_mutex_;
  MonotonicClock::time_point last_log;
};

}  // namespace orvena::engine
