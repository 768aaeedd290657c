/*
 * Checks the scores through their public functions, since the single terms are not reachable from
 * here. A test starts from a record that earns all 100 points, changes one measurement and expects
 * the fixed share of the other two terms plus the points of the changed one. The tables cover the
 * ends and middle of the ramps, values beyond them and NaN. Separate tests pin the rounding of the
 * sum and the weights of the total.
 */
#include "engine/calibration/score.h"

#include <gtest/gtest.h>

#include <limits>

namespace orvena::engine::calibration {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Measurements that earn every point, so one term at a time can be probed.
SignalResult perfect_signal() {
  SignalResult s;
  s.snr_db = 50.0f;
  s.headroom_db = 10.0f;
  s.clipping_pct = 0.0f;
  return s;
}
EnvironmentResult perfect_environment() {
  EnvironmentResult e;
  e.background_noise_db = -60.0f;
  e.reverb_ms = 10.0f;
  e.distance = Distance::Close;
  return e;
}
SpeechResult perfect_speech() {
  SpeechResult s;
  s.speaking_level_db = -12.0f;
  s.speaking_consistency_db = 1.0f;
  s.fundamental_freq_hz = 150.0f;
  return s;
}

// One row of a ramp table: the measurement to put in, and what its term alone should earn.
struct TermCase {
  float value;
  std::uint32_t points;  // of the probed term
};

TEST(HardwareScore, RampsOfEachTerm) {
  // Naming the type of the first row lets the loop deduce its list type; the bare braces after it
  // then convert to TermCase.
  for (const TermCase c : {TermCase{40, 40}, {25, 20}, {10, 0}, {5, 0}, {kInf, 40}, {kNaN, 0}}) {
    SignalResult s = perfect_signal();
    s.snr_db = c.value;
    // 60 is the full headroom term plus the full clipping term, 30 each; the probes below expect
    // 70 because the 40-point term stays full.
    EXPECT_EQ(compute_hardware_score(s), 60 + c.points) << "snr " << c.value;
  }
  for (const TermCase c : {TermCase{6, 30}, {3.5f, 15}, {1, 0}, {-2, 0}, {kNaN, 0}}) {
    SignalResult s = perfect_signal();
    s.headroom_db = c.value;
    EXPECT_EQ(compute_hardware_score(s), 70 + c.points) << "headroom " << c.value;
  }
  // A negative percentage counts as no clipping and keeps all 30 points, while the ramp has
  // already reached 0 at exactly 1 %.
  for (const TermCase c : {TermCase{0, 30}, {0.5f, 15}, {1, 0}, {-1, 30}, {3, 0}, {kNaN, 0}}) {
    SignalResult s = perfect_signal();
    s.clipping_pct = c.value;
    EXPECT_EQ(compute_hardware_score(s), 70 + c.points) << "clipping " << c.value;
  }
}

TEST(EnvironmentScore, RampsOfEachTerm) {
  for (const TermCase c : {TermCase{-50, 40}, {-35, 20}, {-20, 0}, {-19, 0}, {-80, 40}, {kNaN, 0}}) {
    EnvironmentResult e = perfect_environment();
    e.background_noise_db = c.value;
    EXPECT_EQ(compute_environment_score(e), 60 + c.points) << "noise " << c.value;
  }
  for (const TermCase c : {TermCase{20, 30}, {110, 15}, {200, 0}, {500, 0}, {kNaN, 0}}) {
    EnvironmentResult e = perfect_environment();
    e.reverb_ms = c.value;
    EXPECT_EQ(compute_environment_score(e), 70 + c.points) << "reverb " << c.value;
  }
  // The u suffixes make the deduced pair hold unsigned points, so the sum compares with the
  // unsigned score without mixing signs.
  for (const auto& [distance, points] : {std::pair{Distance::Close, 30u}, {Distance::Medium, 15u}, {Distance::Far, 0u}}) {
    EnvironmentResult e = perfect_environment();
    e.distance = distance;
    EXPECT_EQ(compute_environment_score(e), 70 + points);
  }
}

TEST(SpeechScore, RampsOfEachTerm) {
  // The level term has two ramps around its plateau, so both slopes are probed at their middle:
  // -25 dB on the quiet side and -3 dB on the loud side.
  for (const TermCase c : {TermCase{-25, 20}, {-20, 40}, {-6, 40}, {-3, 20}, {0, 0}, {-30, 0}, {-31, 0}, {1, 0},
                           {kNaN, 0}}) {
    SpeechResult s = perfect_speech();
    s.speaking_level_db = c.value;
    EXPECT_EQ(compute_speech_score(s), 60 + c.points) << "level " << c.value;
  }
  for (const TermCase c : {TermCase{3, 30}, {7.5f, 15}, {12, 0}, {20, 0}, {kNaN, 0}}) {
    SpeechResult s = perfect_speech();
    s.speaking_consistency_db = c.value;
    EXPECT_EQ(compute_speech_score(s), 70 + c.points) << "consistency " << c.value;
  }
  // 79 and 401 lie just outside the full-score range and earn half; zero and negative pitches earn
  // nothing.
  for (const TermCase c : {TermCase{79, 15}, {80, 30}, {400, 30}, {401, 15}, {0, 0}, {-5, 0}, {kNaN, 0}}) {
    SpeechResult s = perfect_speech();
    s.fundamental_freq_hz = c.value;
    EXPECT_EQ(compute_speech_score(s), 70 + c.points) << "pitch " << c.value;
  }
}

TEST(PartialScores, RoundToNearestAndStayInRange) {
  // snr 11.2 → 1.6 points, headroom 1.1 → 0.6: 2.2 rounds to 2; 2.0 + 0.6 to 3.
  SignalResult s;
  s.snr_db = 11.2f;
  s.headroom_db = 1.1f;
  s.clipping_pct = 1.0f;
  // Rounding each term first would give 2 + 1 = 3, so this 2 shows that the sum is rounded only
  // once.
  EXPECT_EQ(compute_hardware_score(s), 2u);
  s.snr_db = 11.5f;
  EXPECT_EQ(compute_hardware_score(s), 3u);
  EXPECT_EQ(compute_hardware_score(perfect_signal()), 100u);
  SignalResult nothing;
  nothing.snr_db = kNaN;
  // Infinities take the ordinary comparisons: minus infinity is below the headroom ramp and plus
  // infinity is beyond the clipping ramp.
  nothing.headroom_db = -kInf;
  nothing.clipping_pct = kInf;
  EXPECT_EQ(compute_hardware_score(nothing), 0u);
}

TEST(TotalScore, WeightedSum) {
  struct Case {
    std::uint32_t hardware, environment, speech, total;
  };
  for (const Case c : {Case{100, 100, 100, 100}, {0, 100, 0, 35}, {100, 0, 0, 30}, {0, 0, 100, 35}, {0, 0, 0, 0},
                       {50, 51, 52, 51}}) {
    EXPECT_EQ(compute_total_score(c.hardware, c.environment, c.speech), c.total)
        << c.hardware << " " << c.environment << " " << c.speech;
  }
}

}  // namespace
}  // namespace orvena::engine::calibration
