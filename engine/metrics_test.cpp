/*
 * Drives the periodic record with made-up times instead of waiting, and reads the result back from
 * a captured log. One test checks the spacing, field order and formatting of the records, the
 * other the cases where none may appear.
 */
#include "engine/metrics.h"

#include <gtest/gtest.h>

#include "common/log.h"

namespace orvena::engine {
namespace {

TEST(AtomicMetrics, LogsPipelineStatsEveryFiveSeconds) {
  log::ScopedCapture capture("info");
  AtomicMetrics metrics;
  // Read after the constructor took its own time, so tick 500, at start + 5 s, is at least five
  // seconds past the reference. The next record then falls on tick 1000.
  const auto start = MonotonicClock::now();
  metrics.latency_us = 23'456;
  metrics.process_us = 812;
  metrics.cpu_percent = 8.12f;
  metrics.drift_ppm = -41.6f;
  metrics.input_rms = 0.1f;
  metrics.output_rms = 0.0f;
  metrics.dropped = 3;
  metrics.inserted_frames = 960;
  metrics.lost_frames = 480;
  metrics.device_glitches = 2;

  // Called every 10 ms for 12 s: records at 5 s and 10 s only.
  for (int tick = 1; tick <= 1200; ++tick) metrics.maybe_log_at(start + std::chrono::milliseconds(10 * tick));
  const auto entries = capture.sink().entries();
  // Fatal on mismatch, because entries[0] is read next.
  ASSERT_EQ(entries.size(), 2u);
  const auto& e = entries[0];
  EXPECT_EQ(e.target, "orvena_engine::metrics");
  EXPECT_EQ(e.message, "pipeline stats");
  std::vector<std::string> names;
  for (const auto& f : e.fields) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"latency_ms", "process_us", "underruns", "overruns", "trims",
                                             "drift_ppm", "cpu", "dropped", "input_db", "output_db",
                                             "inserted_frames", "lost_frames", "device_glitches"}));
  // 23456 us / 1000 = 23.456, shown with one decimal.
  EXPECT_EQ(e.field("latency_ms"), "23.5");
  EXPECT_EQ(e.field("drift_ppm"), "-42");
  EXPECT_EQ(e.field("cpu"), "8.1%");
  EXPECT_EQ(e.field("dropped"), "3");
  EXPECT_EQ(e.field("input_db"), "-20");
  EXPECT_EQ(e.field("output_db"), "-100");
  EXPECT_EQ(e.field("inserted_frames"), "960");
  EXPECT_EQ(e.field("lost_frames"), "480");
  EXPECT_EQ(e.field("device_glitches"), "2");
}

TEST(AtomicMetrics, NothingBeforeFiveWholeSecondsOrWhenClockIsEarlier) {
  log::ScopedCapture capture("info");
  AtomicMetrics metrics;
  const auto start = MonotonicClock::now();
  // Truncated to 4 whole seconds, hence no record.
  metrics.maybe_log_at(start + std::chrono::milliseconds(4900));
  metrics.maybe_log_at(start - std::chrono::seconds(10));
  EXPECT_TRUE(capture.sink().entries().empty());
}

}  // namespace
}  // namespace orvena::engine
