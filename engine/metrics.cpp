/*
 * Turns the shared counters into one periodic log record. A call gives up when another caller
 * holds the lock, when its time lies before the last record, or when five whole seconds have not
 * passed; otherwise it loads each logged cell separately and makes its own time the new reference.
 */
#include "engine/metrics.h"

#include <cmath>

#include "common/realtime_log.h"

namespace orvena::engine {
namespace {

constexpr const char* kTarget = "orvena_engine::metrics";

// log10 of zero is minus infinity, so silence is reported as -100. An rms of 0.1 gives 20 * -1 =
// -20.
double level_db(float rms) { return rms < 1e-10f ? -100.0 : 20.0 * std::log10(static_cast<double>(rms)); }

}  // namespace

void AtomicMetrics::maybe_log_at(MonotonicClock::time_point now) noexcept {
  std::unique_lock lock(last_log_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  if (now < last_log) return;
  // The cast truncates: 4.9 s counts as 4 and returns, 5.0 s goes on.
  if (std::chrono::duration_cast<std::chrono::seconds>(now - last_log).count() <= 4) return;

  // Runs on the pipeline thread: the values are handed to the logging thread,
  // which formats them.
  constexpr auto relaxed = std::memory_order_relaxed;
  ORVENA_RT_INFO(kTarget, "pipeline stats",
                 log::rt_field("latency_ms", log::rt_fixed(static_cast<float>(latency_us.load(relaxed)) / 1000.0f, 1)),
                 log::rt_field("process_us", process_us.load(relaxed)),
                 log::rt_field("underruns", underruns.load(relaxed)),
                 log::rt_field("overruns", overruns.load(relaxed)), log::rt_field("trims", trims.load(relaxed)),
                 log::rt_field("drift_ppm", log::rt_fixed(drift_ppm.load(relaxed), 0)),
                 log::rt_field("cpu", log::rt_fixed(cpu_percent.load(relaxed), 1, "%")),
                 log::rt_field("dropped", dropped.load(relaxed)),
                 log::rt_field("input_db", log::rt_fixed(level_db(input_rms.load(relaxed)), 0)),
                 log::rt_field("output_db", log::rt_fixed(level_db(output_rms.load(relaxed)), 0)),
                 log::rt_field("inserted_frames", inserted_frames.load(relaxed)),
                 log::rt_field("lost_frames", lost_frames.load(relaxed)),
                 log::rt_field("device_glitches", device_glitches.load(relaxed)));
  // Written under the lock, and only once a record was made, so skipped calls do not postpone the
  // next one.
  last_log = now;
}

}  // namespace orvena::engine
