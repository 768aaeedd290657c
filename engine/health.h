// Stream health of one pipeline: the first stream error and the times of the
// last captured frame and the last output callback, from which the
// supervisor decides that a stream has died. Times are read on the host's
// uptime clock, the clock that stamps the devices' buffers, so a stepped
// host clock (tests) moves health and devices together.
//
//   health->last_output_ms.store(health->now_ms(), std::memory_order_relaxed);  // output callback
//   if (auto problem = health->status_at(health->now_ms(), running)) show(*problem);  // supervisor
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "engine/output_clock.h"

namespace orvena::engine {

// The system uptime clock (the audio host clock): monotonic, stopped while the
// machine sleeps, and lock-free to read on the real-time path.
struct UptimeClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<UptimeClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

class StreamHealth {
 public:
  using Clock = UptimeClock;

  StreamHealth() : epoch_(Clock::now()) {}
  explicit StreamHealth(Clock::time_point epoch) : epoch_(epoch) {}

  // Time base of every field: whole milliseconds / microseconds since the
  // epoch, 0 when the clock reads earlier.
  Clock::time_point epoch() const { return epoch_; }
  std::uint64_t now_ms() const { return ms_at(Clock::now()); }
  std::uint64_t now_us() const { return us_at(Clock::now()); }
  std::uint64_t ms_at(Clock::time_point t) const;
  std::uint64_t us_at(Clock::time_point t) const;

  // Logs the message and keeps it when no error is stored yet. Runs on a
  // stream's error path (not the audio path), so the brief lock is fine.
  void report_error(const std::string& message);
  void reset_at(std::uint64_t now_ms);
  void reset() { reset_at(now_ms()); }
  // The stored error, else (while running) a text for an input or output that
  // went silent for more than 1500 ms, else nothing.
  std::optional<std::string> status_at(std::uint64_t now_ms, bool running) const;

  // Relaxed cells, each independent of the others.
  std::atomic<std::uint64_t> last_input_ms{0};
  std::atomic<std::uint64_t> last_output_ms{0};
  std::atomic<std::uint64_t> input_buffer_frames{0};
  std::atomic<std::uint64_t> output_buffer_frames{0};
  std::atomic<std::uint64_t> input_latency_us{0};
  std::atomic<std::uint64_t> output_latency_us{0};
  // What the output device adds once it has taken a buffer (its latency and
  // safety offset: for "ORVENA Output" on a desktop, the loop-back and the
  // published feed), read when the engine starts.
  std::atomic<std::uint64_t> output_device_latency_us{0};
  // Where the output device has got to in the playback ring.
  OutputClock output_clock;

 private:
  const Clock::time_point epoch_;
  mutable std::mutex error_mutex_;
  std::optional<std::string> first_error_;
};

inline constexpr const char* kInputSilentText =
    "Le micro ne transmet plus de son (mise en veille ou périphérique déconnecté).";
inline constexpr const char* kOutputSilentText =
    "La sortie audio ne répond plus (mise en veille ou périphérique déconnecté).";

}  // namespace orvena::engine
