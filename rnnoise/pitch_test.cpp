#include "rnnoise/pitch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include "rnnoise/testing/reference_signals.h"

namespace orvena::rnnoise {
namespace {

TEST(PitchCrossCorrelation, MatchesTheDirectSumForOddSizes) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (const auto& [length, lags] : {std::pair{37, 19}, std::pair{240, 147}, std::pair{5, 8}, std::pair{480, 3}}) {
    std::vector<float> x(static_cast<std::size_t>(length));
    std::vector<float> y(static_cast<std::size_t>(length + lags - 1));
    for (auto& v : x) v = dist(rng);
    for (auto& v : y) v = dist(rng);
    std::vector<float> out(static_cast<std::size_t>(lags));
    pitch_cross_correlation(x, y, out);
    for (int t = 0; t < lags; ++t) {
      float expected = 0.0f;
      for (int j = 0; j < length; ++j) expected += x[j] * y[t + j];
      EXPECT_EQ(out[t], expected) << length << " lag " << t;
    }
  }
}

// The pitch buffer after a stationary signal has filled it.
std::array<float, kPitchBufferSize> filled(const std::function<float(std::size_t)>& signal) {
  std::array<float, kPitchBufferSize> buffer;
  for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = signal(i);
  return buffer;
}

// A glottal-like pulse train: a decaying resonance restarted every `period` samples.
float pulse_train(std::size_t i, std::size_t period) {
  const float t = static_cast<float>(i % period);
  return 8000.0f * std::exp(-t / 25.0f) * std::cos(0.2f * t);
}

TEST(SearchPitch, FindsThePeriodOfAVoicedSignal) {
  for (const std::size_t period : {100u, 160u, 237u, 320u, 500u}) {
    PitchScratch scratch;
    const auto buffer = filled([&](std::size_t i) { return pulse_train(i, period); });
    PitchEstimate pitch{};
    for (int frame = 0; frame < 3; ++frame) pitch = search_pitch(buffer, pitch, scratch);
    EXPECT_NEAR(static_cast<double>(pitch.period), static_cast<double>(period), 1.0) << period;
    EXPECT_GT(pitch.gain, 0.6f) << period;
    EXPECT_LE(pitch.gain, 1.0f) << period;
  }
}

TEST(SearchPitch, StaysWithinTheAllowedPeriods) {
  PitchScratch scratch;
  std::mt19937 rng(5);
  std::normal_distribution<float> noise(0.0f, 3000.0f);
  const auto white = filled([&](std::size_t) { return noise(rng); });
  const auto high = filled([](std::size_t i) { return pulse_train(i, 40); });  // 1.2 kHz, above the range
  const auto silent = filled([](std::size_t) { return 0.0f; });
  for (const auto* buffer : {&white, &high, &silent}) {
    const PitchEstimate pitch = search_pitch(*buffer, PitchEstimate{}, scratch);
    EXPECT_GE(pitch.period, kPitchMinPeriod);
    EXPECT_LE(pitch.period, kPitchMaxPeriod);
    EXPECT_GE(pitch.gain, 0.0f);
    EXPECT_LE(pitch.gain, 1.0f);
  }
}

// Periods and gains from rnnoise/testing/analysis_reference.py, which works
// the search out from its formulas in double precision. Between them the
// cases pin:
// - the coarse and fine searches, and the sub-lag offset of either sign
//   (177, 201) with its 0.7 bar (a neighbour at 0.72 of the peak moves 237,
//   one at 0.63 leaves 366);
// - the removal of period doubling (100, 59): a sub-multiple correlating at
//   0.73 of the candidate wins at or above 90 half-rate samples (alternating
//   pulses of 220), one at 0.75 or 0.82 loses below it (174, 148);
// - the bias towards the previous pitch: alternating pulses of 150 read as
//   300, but as 150 when half the previous period is within 1 of 75 (after
//   153, even at a gain of 0.2), or within 2 at half the bias (after 154 at
//   a gain of 0.9, not 0.2), and not beyond (156);
// - the floor of 60 (59 comes out as 60) and, on silence, the ceiling of the
//   candidate (766).
TEST(SearchPitch, MatchesTheReferenceSearch) {
  using testing::noise;
  using testing::voiced;
  constexpr std::size_t n = kPitchBufferSize;
  struct Case {
    const char* name;
    std::vector<float> buffer;
    PitchEstimate last;
    PitchEstimate expected;
  };
  const std::vector<float> alternating = voiced(n, 150, 1500, 3, 0.4);
  const Case cases[] = {
      {"silence", std::vector<float>(n, 0.0f), {0, 0.0f}, {766, 0.0f}},
      {"period 100", voiced(n, 100, 1500, 5), {0, 0.0f}, {100, 0.820435f}},
      {"period 177", voiced(n, 177, 800, 3), {0, 0.0f}, {177, 0.787191f}},
      {"period 201", voiced(n, 201, 800, 3), {0, 0.0f}, {201, 0.678296f}},
      {"period 237", voiced(n, 237, 1500, 5), {0, 0.0f}, {237, 0.654994f}},
      {"period 366", voiced(n, 366, 1500, 5), {0, 0.0f}, {366, 0.596082f}},
      {"period 700", voiced(n, 700, 800, 3), {0, 0.0f}, {700, 0.670084f}},
      {"period 59", voiced(n, 59, 800, 3), {0, 0.0f}, {60, 0.834378f}},
      {"alternating pulses 220", voiced(n, 220, 1500, 3, 0.4), {0, 0.0f}, {220, 0.405956f}},
      {"alternating pulses 174", voiced(n, 174, 1500, 3, 0.4), {0, 0.0f}, {348, 0.621533f}},
      {"alternating pulses 148", voiced(n, 148, 1500, 3, 0.5), {0, 0.0f}, {296, 0.726566f}},
      {"alternating pulses 150", alternating, {0, 0.0f}, {300, 0.703493f}},
      {"alternating pulses 150 after pitch 153, gain 0.2", alternating, {153, 0.2f}, {150, 0.464939f}},
      {"alternating pulses 150 after pitch 154, gain 0.9", alternating, {154, 0.9f}, {150, 0.464939f}},
      {"alternating pulses 150 after pitch 154, gain 0.2", alternating, {154, 0.2f}, {300, 0.703493f}},
      {"alternating pulses 150 after pitch 156, gain 0.9", alternating, {156, 0.9f}, {300, 0.703493f}},
      {"noise", noise(n, 3000, 7), {0, 0.0f}, {680, 0.132632f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<float, kPitchBufferSize> buffer;
    std::copy(c.buffer.begin(), c.buffer.end(), buffer.begin());
    PitchScratch scratch;
    const PitchEstimate pitch = search_pitch(buffer, c.last, scratch);
    EXPECT_EQ(pitch.period, c.expected.period);
    EXPECT_NEAR(pitch.gain, c.expected.gain, 1e-4f);
  }
}

}  // namespace
}  // namespace orvena::rnnoise
