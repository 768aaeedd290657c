#include "engine/metrics.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "common/log.h"

namespace orvena::engine {
namespace {

constexpr const char* kTarget = "orvena_engine::metrics";

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

double level_db(float rms) { return rms < 1e-10f ? -100.0 : 20.0 * std::log10(static_cast<double>(rms)); }

}  // namespace

void AtomicMetrics::maybe_log_at(MonotonicClock::time_point now) {
  std::unique_lock lock(last_log_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  if (now < last_log) return;
  if (std::chrono::duration_cast<std::chrono::seconds>(now - last_log).count() <= 4) return;

  constexpr auto relaxed = std::memory_order_relaxed;
  ORVENA_INFO(kTarget, "pipeline stats",
              log::field("latency_ms", fixed(static_cast<float>(latency_us.load(relaxed)) / 1000.0f, 1)),
              log::field("process_us", process_us.load(relaxed)), log::field("underruns", underruns.load(relaxed)),
              log::field("overruns", overruns.load(relaxed)), log::field("trims", trims.load(relaxed)),
              log::field("drift_ppm", fixed(drift_ppm.load(relaxed), 0)),
              log::field("cpu", fixed(cpu_percent.load(relaxed), 1) + "%"),
              log::field("dropped", dropped.load(relaxed)),
              log::field("input_db", fixed(level_db(input_rms.load(relaxed)), 0)),
              log::field("output_db", fixed(level_db(output_rms.load(relaxed)), 0)));
  last_log = now;
}

}  // namespace orvena::engine
