/*
 * Runs the signal analysis on synthetic takes whose levels can be worked out by hand, with
 * segments written out instead of detected. The cases cover a take without pauses, one with a
 * known pause level, clipping at its threshold, empty and silent input, and a NaN sample.
 */
#include "engine/calibration/signal.h"

#include <gtest/gtest.h>

#include <cmath>

#include "engine/calibration/testing/test_signals.h"

namespace orvena::engine::calibration {
namespace {

using testing::sine;

TEST(SignalAnalysis, SineWithoutPausesUsesTheAssumedNoiseFloor) {
  // 1000 Hz fits 48 samples per cycle at 48 kHz, so the take holds whole cycles and samples land
  // on the crest: the RMS is 0.5 / √2 and the peak exactly 0.5.
  const auto take = sine(48000, 1000.0f, 0.5f);
  const std::vector<Segment> segments = {{0, 48000, true}};
  const SignalResult r = signal::analyze(take, segments);
  const float rms_db = 20.0f * std::log10(0.5f / std::sqrt(2.0f));
  EXPECT_NEAR(r.rms_db, rms_db, 1e-3);
  EXPECT_NEAR(r.peak_db, -6.0206f, 1e-3);
  EXPECT_NEAR(r.lufs_approx, rms_db - 0.691f, 1e-3);
  EXPECT_FLOAT_EQ(r.noise_floor_db, -80.0f);  // RMS 0.0001 when the take has no pause
  EXPECT_NEAR(r.snr_db, rms_db + 80.0f, 1e-3);
  EXPECT_NEAR(r.dynamic_range_db, -6.0206f + 80.0f, 1e-3);
  EXPECT_EQ(r.clipping_count, 0u);
  EXPECT_EQ(r.clipping_pct, 0.0f);
  EXPECT_NEAR(r.headroom_db, 6.0206f, 1e-3);
}

TEST(SignalAnalysis, NoiseFloorAndRatiosComeFromThePauses) {
  std::vector<float> take = sine(48000, 1000.0f, 0.5f);
  // The added second is a constant 0.01, whose RMS is also 0.01, or -40 dB.
  take.resize(96000, 0.01f);
  const std::vector<Segment> segments = {{0, 48000, true}, {48000, 96000, false}};
  const SignalResult r = signal::analyze(take, segments);
  EXPECT_NEAR(r.noise_floor_db, -40.0f, 1e-3);
  EXPECT_NEAR(r.snr_db, 20.0f * std::log10(0.5f / std::sqrt(2.0f)) + 40.0f, 1e-3);
  EXPECT_NEAR(r.dynamic_range_db, -6.0206f + 40.0f, 1e-3);
}

TEST(SignalAnalysis, ClippedSamplesAndFullScalePeak) {
  std::vector<float> take(1000, 0.5f);
  for (std::size_t i = 0; i < 10; ++i) take[i] = i % 2 == 0 ? 1.0f : -0.99f;  // both count
  take[10] = 0.9899f;                                                          // does not
  const SignalResult r = signal::analyze(take, std::vector<Segment>{{0, 1000, true}});
  EXPECT_EQ(r.clipping_count, 10u);
  EXPECT_FLOAT_EQ(r.clipping_pct, 1.0f);
  EXPECT_FLOAT_EQ(r.peak_db, 0.0f);
  EXPECT_FLOAT_EQ(r.headroom_db, -0.0f);
}

TEST(SignalAnalysis, EmptyAndSilentTakesGiveFloorValues) {
  const SignalResult empty = signal::analyze({}, {});
  EXPECT_EQ(empty.rms_db, -96.0f);
  EXPECT_EQ(empty.peak_db, -96.0f);
  EXPECT_EQ(empty.lufs_approx, -96.0f);
  EXPECT_EQ(empty.noise_floor_db, -80.0f);
  // The silent level of -96 dB minus the assumed noise floor of -80 dB.
  EXPECT_EQ(empty.snr_db, -16.0f);
  EXPECT_EQ(empty.clipping_pct, 0.0f);
  EXPECT_EQ(empty.headroom_db, 96.0f);

  const std::vector<float> silence(4800, 0.0f);
  const SignalResult silent = signal::analyze(silence, std::vector<Segment>{{0, 4800, false}});
  // A pause exists here, so its own measured level is used and not the assumed -80 dB.
  EXPECT_EQ(silent.noise_floor_db, -96.0f);
  EXPECT_EQ(silent.headroom_db, 96.0f);
}

TEST(SignalAnalysis, NaNSamplesSkipThePeakButReachTheSums) {
  std::vector<float> take(960, 0.25f);
  take[3] = std::nanf("");
  const SignalResult r = signal::analyze(take, std::vector<Segment>{{0, 960, true}});
  EXPECT_NEAR(r.peak_db, -12.0412f, 1e-3);
  // One NaN makes the whole sum of squares NaN, while the peak above still comes from the valid
  // samples.
  EXPECT_TRUE(std::isnan(r.rms_db));
}

}  // namespace
}  // namespace orvena::engine::calibration
