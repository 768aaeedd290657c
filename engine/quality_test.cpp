/*
 * Checks the quality tracker and the call summary by feeding hand-built samples and reading the
 * statistics back. The tracker writes into a QualityStats block that the test also holds, and
 * CallQuality::summary reads that same block. Levels and counts are chosen so that the expected
 * powers, ratios and percentiles can be worked out by hand.
 */
#include "engine/quality.h"

#include <gtest/gtest.h>

#include <cmath>

namespace orvena::engine {
namespace {

// 2500 µs is a quarter of a 10 ms frame, which the steady-call test reads back as 25 % CPU. The
// noise floor keeps its default unless a test sets it.
QualitySample frame(bool speech, float in_rms, float out_rms) {
  QualitySample s;
  s.speech = speech;
  s.input_rms = in_rms;
  s.output_rms = out_rms;
  s.process_us = 2500;
  return s;
}

TEST(QualityTracker, DelayFollowsDenoiserLatency) {
  auto stats = std::make_shared<QualityStats>();
  // 480 samples make one frame of delay, so 1440 gives 3; 100000 would be 208 frames and is capped
  // at 8.
  EXPECT_EQ(QualityTracker(stats, 480).delay_frames(), 1u);
  EXPECT_EQ(QualityTracker(stats, 1440).delay_frames(), 3u);
  EXPECT_EQ(QualityTracker(stats, 0).delay_frames(), 0u);
  EXPECT_EQ(QualityTracker(stats, 100000).delay_frames(), 8u);
}

TEST(QualityTracker, HistogramBins) {
  struct Case {
    float floor_db;
    int bin;  // -1: not counted
  };
  // The bin is the level plus 100, rounded and clamped to 0..100: -35.4 gives 64.6, so 65, and the
  // halves 49.5 and 99.5 go up.
  const Case cases[] = {{-35.4f, 65}, {-120.0f, 0}, {3.0f, 100}, {-0.5f, 100}, {-50.5f, 50}, {NAN, -1}, {INFINITY, -1}};
  for (const Case& c : cases) {
    auto stats = std::make_shared<QualityStats>();
    QualityTracker tracker(stats, 0);
    QualitySample s;
    s.noise_floor_db = c.floor_db;
    tracker.record(s);
    std::uint32_t total = 0;
    for (auto& b : stats->noise_histogram) total += b.load();
    if (c.bin < 0) {
      EXPECT_EQ(total, 0u) << c.floor_db;
    } else {
      EXPECT_EQ(stats->noise_histogram[c.bin].load(), 1u) << c.floor_db;
    }
  }
}

TEST(QualityTracker, DelayLineAndWindowAlignInputWithOutput) {
  auto stats = std::make_shared<QualityStats>();
  QualityTracker tracker(stats, 1440);  // D = 3
  // Three decided frames fill the delay line: nothing reaches the window.
  for (int i = 0; i < 3; ++i) tracker.record(frame(false, 0.1f, 0.01f));
  EXPECT_EQ(stats->noise_windows.load(), 0u);
  // Five more complete the first window.
  for (int i = 0; i < 5; ++i) tracker.record(frame(false, 0.1f, 0.01f));
  EXPECT_EQ(stats->noise_windows.load(), 1u);
  EXPECT_NEAR(stats->noise_in_power.load(), 0.01, 1e-7);
  EXPECT_NEAR(stats->noise_out_power.load(), 0.0001, 1e-9);
  // A frame without a decision restarts both: 7 more decided frames give no window.
  tracker.record(QualitySample{});
  // Three frames refill the delay line and four of the window's five follow, so the window stays
  // one frame short.
  for (int i = 0; i < 7; ++i) tracker.record(frame(false, 0.1f, 0.01f));
  EXPECT_EQ(stats->noise_windows.load(), 1u);
  tracker.record(frame(false, 0.1f, 0.01f));
  EXPECT_EQ(stats->noise_windows.load(), 2u);
}

TEST(CallQuality, SummaryOfASteadyCall) {
  auto stats = std::make_shared<QualityStats>();
  QualityTracker tracker(stats, 0);
  // Alternate blocks of 10 speech frames and 10 noise frames, 2000 frames.
  for (int i = 0; i < 2000; ++i) {
    // A block is two 5-frame windows long, and with no delay a window can lie wholly within one
    // kind of frame.
    const bool speech = (i / 10) % 2 == 0;
    QualitySample s = frame(speech, speech ? 0.1f : 0.01f, speech ? 0.1f : 0.001f);
    s.noise_floor_db = -60.0f;
    s.clipped = i % 100 == 0;
    tracker.record(s);
  }
  const CallQuality q = CallQuality::summary(*stats);
  EXPECT_EQ(q.noise_p50_db, -60.0f);
  EXPECT_EQ(q.noise_p95_db, -60.0f);
  ASSERT_TRUE(q.snr_in_db && q.snr_out_db);
  // Speech power still contains the noise, so that is subtracted first: 0.0099 / 0.0001 is 99,
  // about 20 dB. At the output the quotient is 9999, about 40 dB.
  EXPECT_NEAR(*q.snr_in_db, 10 * std::log10((0.01 - 0.0001) / 0.0001), 0.01);
  EXPECT_NEAR(*q.snr_out_db, 10 * std::log10((0.01 - 0.000001) / 0.000001), 0.01);
  EXPECT_FLOAT_EQ(*q.speech_ratio, 0.5f);
  EXPECT_FLOAT_EQ(*q.clip_ratio, 0.01f);
  EXPECT_FLOAT_EQ(*q.cpu_pct, 25.0f);
}

TEST(CallQuality, AbsentBelowHundredAndAfterResetRequest) {
  auto stats = std::make_shared<QualityStats>();
  QualityTracker tracker(stats, 0);
  for (int i = 0; i < 99; ++i) {
    QualitySample s = frame(true, 0.1f, 0.1f);
    s.noise_floor_db = -60.0f;
    tracker.record(s);
  }
  CallQuality q = CallQuality::summary(*stats);
  EXPECT_FALSE(q.noise_p50_db || q.speech_ratio || q.clip_ratio || q.cpu_pct || q.snr_in_db);
  QualitySample s = frame(true, 0.1f, 0.1f);
  s.noise_floor_db = -40.0f;
  tracker.record(s);
  q = CallQuality::summary(*stats);
  EXPECT_EQ(q.noise_p50_db, -60.0f);
  EXPECT_EQ(q.noise_p95_db, -60.0f);  // the 95th of 100 entries is still in bin 40

  // The request is only a flag: the summary reports nothing while it is set, and the next record
  // clears the old counts before adding its own frame. Bin 40 held 99 entries until then.
  stats->reset_requested = true;
  q = CallQuality::summary(*stats);
  EXPECT_FALSE(q.noise_p50_db || q.cpu_pct);
  tracker.record(frame(true, 0.1f, 0.1f));
  EXPECT_FALSE(stats->reset_requested.load());
  EXPECT_EQ(stats->frames.load(), 1u);
  EXPECT_EQ(stats->noise_histogram[40].load(), 0u);
}

}  // namespace
}  // namespace orvena::engine
