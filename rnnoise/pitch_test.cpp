#include "rnnoise/pitch.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <random>
#include <vector>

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

}  // namespace
}  // namespace orvena::rnnoise
