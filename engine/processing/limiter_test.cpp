/*
 * Feeds synthetic signals through a Limiter in blocks of up to 480 samples and checks the output:
 * a ceiling at the threshold, a pure 72-sample delay for quiet input, and gain reduction that
 * begins before a peak comes out. Each case builds its own Limiter, because the delay line and
 * envelope carry over from block to block.
 */
#include "engine/processing/limiter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace orvena::engine {
namespace {

// Works on its own copy of the signal and returns it processed in place. The last block may be
// short: 600 samples go in as 480 and 120.
std::vector<float> run(Limiter& limiter, std::vector<float> signal) {
  for (std::size_t k = 0; k < signal.size(); k += 480) {
    limiter.process(std::span(signal).subspan(k, std::min<std::size_t>(480, signal.size() - k)));
  }
  return signal;
}

float peak(const std::vector<float>& signal) {
  float p = 0.0f;
  for (const float x : signal) p = std::max(p, std::fabs(x));
  return p;
}

std::vector<float> sine(float amplitude, double hz, std::size_t n) {
  std::vector<float> s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * i / 48000.0));
  return s;
}

std::vector<float> noise(float amplitude, std::size_t n) {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> uniform(-amplitude, amplitude);
  std::vector<float> s(n);
  for (float& x : s) x = uniform(random);
  return s;
}

// 37 samples at full amplitude with alternating sign, then 148 at 0.05, so the gain has to attack
// and release repeatedly.
std::vector<float> bursts(float amplitude, std::size_t n) {
  std::vector<float> s(n, 0.05f);
  for (std::size_t i = 0; i < n; ++i) {
    if ((i / 37) % 5 == 0) s[i] = (i % 2 ? -amplitude : amplitude);
  }
  return s;
}

TEST(Limiter, OutputNeverExceedsTheThreshold) {
  struct Case {
    std::string name;
    std::vector<float> signal;
    float threshold;
  };
  std::vector<float> impulse(2000, 0.0f);
  impulse[500] = 2.0f;
  impulse[1001] = -50.0f;
  const std::vector<Case> cases = {
      {"impulses", impulse, 0.95f},
      {"sine 1.5 at 100 Hz", sine(1.5f, 100.0, 9600), 0.95f},
      {"sine 4 at 9 kHz", sine(4.0f, 9000.0, 9600), 0.5f},
      {"noise ×3", noise(3.0f, 9611), 0.95f},
      {"alternating bursts", bursts(1.7f, 9600), 0.8f},
      {"infinite sample", std::vector<float>{0.1f, INFINITY, -0.2f, 0.3f}, 0.95f},
      {"threshold 0", sine(0.3f, 440.0, 1000), 0.0f},
  };
  for (const Case& c : cases) {
    Limiter limiter;
    limiter.set_threshold(c.threshold);
    auto signal = c.signal;
    // The padding pushes the last real samples out of the delay line; without it the four-sample
    // infinite case would yield nothing but zeros.
    signal.resize(signal.size() + Limiter::kLookahead, 0.0f);
    const auto out = run(limiter, signal);
    EXPECT_LE(peak(out), c.threshold) << c.name;
  }
}

TEST(Limiter, QuietSignalComesOutUnchangedSeventyTwoSamplesLater) {
  Limiter limiter;
  // 0.9 stays under the default threshold of 0.95, so the gain remains exactly 1 and the samples
  // can be compared for equality.
  const auto in = noise(0.9f, 1500);
  const auto out = run(limiter, in);
  for (std::size_t i = 0; i < Limiter::kLookahead; ++i) EXPECT_EQ(out[i], 0.0f);
  for (std::size_t i = Limiter::kLookahead; i < in.size(); ++i) ASSERT_EQ(out[i], in[i - Limiter::kLookahead]);
}

// The gain starts to fall when the peak enters the look-ahead, so the samples
// before it are already attenuated.
TEST(Limiter, AttenuatesAheadOfAPeak) {
  Limiter limiter;
  std::vector<float> in(600, 0.5f);
  in[300] = 2.0f;
  const auto out = run(limiter, in);
  const std::size_t peak_out = 300 + Limiter::kLookahead;
  // By now the envelope has fallen to about 0.479, which would still let the 2.0 peak out at about
  // 0.957; the final clamp takes it to 0.95.
  EXPECT_LE(std::fabs(out[peak_out]), 0.95f);
  EXPECT_LT(out[peak_out - 1], 0.5f);
  EXPECT_LT(out[peak_out - 40], 0.5f);
  // The peak enters with the sample that outputs peak_out - 72: that one is
  // already attenuated, the one before is not.
  EXPECT_LT(out[peak_out - Limiter::kLookahead], 0.5f);
  EXPECT_EQ(out[peak_out - Limiter::kLookahead - 1], 0.5f);
}

TEST(Limiter, TakesOnlyFiniteNonNegativeThresholds) {
  struct Case {
    float requested, in_force;
  };
  // -0 is accepted because it does not compare less than 0.
  for (const Case c : {Case{0.5f, 0.5f}, Case{-0.0f, -0.0f}, Case{-0.1f, 0.95f}, Case{NAN, 0.95f}, Case{INFINITY, 0.95f}}) {
    Limiter limiter;
    limiter.set_threshold(c.requested);
    EXPECT_EQ(limiter.threshold(), c.in_force) << c.requested;
  }
}

TEST(Limiter, TimeConstantsAreThoseOfTheDesign) {
  EXPECT_FLOAT_EQ(Limiter::kAttack, 1.0f - std::exp(-1.0f / 14.4f));
  EXPECT_EQ(Limiter::kRelease, 1.0f - std::exp(-1.0f / 3840.0f));
}

}  // namespace
}  // namespace orvena::engine
