/*
 * Turns uptime-clock times into counts since the epoch, keeps the first stream error behind a
 * mutex, and judges from two relaxed timestamps whether a running stream has gone silent. A stored
 * error outranks silence until reset_at clears it.
 */
#include "engine/health.h"

#include "common/realtime_log.h"
#include "platform/coreaudio/host_time.h"

namespace orvena::engine {

UptimeClock::time_point UptimeClock::now() noexcept {
  return time_point(duration(static_cast<rep>(coreaudio::HostClock::instance().now_ns())));
}

std::uint64_t StreamHealth::ms_at(Clock::time_point t) const {
  // The difference is signed, so without this test an earlier time would become a huge unsigned
  // count.
  if (t < epoch_) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(t - epoch_).count());
}

std::uint64_t StreamHealth::us_at(Clock::time_point t) const {
  if (t < epoch_) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(t - epoch_).count());
}

void StreamHealth::report_error(const std::string& message) {
  // Error callbacks may run on a device's I/O thread.
  ORVENA_RT_ERROR("orvena_engine::health", "{}", message);
  std::lock_guard lock(error_mutex_);
  if (!first_error_) first_error_ = message;
}

void StreamHealth::reset_at(std::uint64_t now_ms) {
  {
    std::lock_guard lock(error_mutex_);
    first_error_.reset();
  }
  constexpr auto relaxed = std::memory_order_relaxed;
  // Both times restart at now_ms: left at 0, they would make status_at report a silent input as
  // soon as now_ms passes 1500.
  last_input_ms.store(now_ms, relaxed);
  last_output_ms.store(now_ms, relaxed);
  input_buffer_frames.store(0, relaxed);
  output_buffer_frames.store(0, relaxed);
  input_latency_us.store(0, relaxed);
  output_latency_us.store(0, relaxed);
  output_device_latency_us.store(0, relaxed);
  output_clock.stop_rt();
}

std::optional<std::string> StreamHealth::status_at(std::uint64_t now_ms, bool running) const {
  {
    std::lock_guard lock(error_mutex_);
    if (first_error_) return first_error_;
  }
  if (!running) return std::nullopt;
  // A callback may store a time newer than the caller's now_ms; that counts as 0 instead of
  // wrapping round.
  auto since = [now_ms](std::uint64_t then) { return now_ms > then ? now_ms - then : 0; };
  if (since(last_input_ms.load(std::memory_order_relaxed)) > 1500) return std::string(kInputSilentText);
  if (since(last_output_ms.load(std::memory_order_relaxed)) > 1500) return std::string(kOutputSilentText);
  return std::nullopt;
}

}  // namespace orvena::engine
