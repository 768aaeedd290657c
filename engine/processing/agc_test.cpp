#include "engine/processing/agc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace orvena::engine {
namespace {

constexpr std::size_t kBlock = 480;

// A 1 kHz sine continued across blocks; at amplitude A its K-weighted
// loudness is close to 20·log10(A) − 3 LUFS.
class SineSource {
 public:
  explicit SineSource(float amplitude) : amplitude_(amplitude) {}
  std::vector<float> next() {
    std::vector<float> block(kBlock);
    for (float& x : block) {
      x = amplitude_ * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(n_++) / 48000.0));
    }
    return block;
  }

 private:
  float amplitude_;
  long n_ = 0;
};

std::vector<float> run_gains(Agc& agc, float amplitude, int blocks) {
  SineSource source(amplitude);
  std::vector<float> gains;
  for (int i = 0; i < blocks; ++i) {
    auto block = source.next();
    agc.process(block);
    gains.push_back(agc.gain_db());
  }
  return gains;
}

TEST(Agc, SilenceNeverMovesTheGain) {
  Agc agc;
  std::vector<float> block(kBlock, 0.0f);
  for (int i = 0; i < 200; ++i) {
    agc.process(block);
    EXPECT_FALSE(agc.active());
  }
  EXPECT_EQ(agc.gain_db(), 0.0f);
  EXPECT_FALSE(agc.settled());
  for (const float x : block) EXPECT_EQ(x, 0.0f);
}

// Input at about -23 LUFS, target -20 dB: 19 blocks without movement, then
// 0.12 dB per block until the error is under 1 dB, then 0.03 dB per block up
// to the target, where it stays.
TEST(Agc, RisesFastThenSlowlyAndConvergesToTheTarget) {
  Agc agc;
  const auto gains = run_gains(agc, 0.1f, 400);
  for (int i = 0; i < 19; ++i) EXPECT_EQ(gains[i], 0.0f) << "block " << i;
  EXPECT_FLOAT_EQ(gains[19], 0.12f);

  int fast_steps = 0, slow_steps = 0;
  for (std::size_t i = 20; i < gains.size(); ++i) {
    const float step = gains[i] - gains[i - 1];
    ASSERT_LE(step, 0.12f + 1e-5f) << "block " << i;
    ASSERT_GE(step, -1e-4f) << "block " << i;  // the measured loudness wobbles slightly
    if (step > 0.1f) {
      ++fast_steps;
      EXPECT_EQ(slow_steps, 0) << "a fast rise after settling, block " << i;
    } else if (step > 1e-4f) {
      ++slow_steps;
    }
  }
  EXPECT_EQ(fast_steps + 1, 17);  // 17 × 0.12 = 2.04 dB, the first gain within 1 dB
  EXPECT_GT(slow_steps, 25);
  EXPECT_TRUE(agc.settled());
  EXPECT_NEAR(gains.back(), 3.0f, 0.05f);
  EXPECT_NEAR(gains.back(), gains[gains.size() - 100], 1e-3f) << "the gain keeps moving at the target";
}

TEST(Agc, FallsAtMostTwelveHundredthsPerBlockDownToMinusTwelve) {
  Agc agc;
  const auto gains = run_gains(agc, 1.0f, 300);  // about -3 LUFS, 17 dB above the target
  for (std::size_t i = 1; i < gains.size(); ++i) EXPECT_GE(gains[i] - gains[i - 1], -0.12f - 1e-5f);
  EXPECT_EQ(gains.back(), Agc::kMinGainDb);
}

TEST(Agc, StopsAtTheMaximumGainAndCountsItAsSettled) {
  Agc agc;
  agc.set_max_gain_db(1.0f);
  const auto gains = run_gains(agc, 0.01f, 200);  // about -43 LUFS
  EXPECT_EQ(gains.back(), 1.0f);
  EXPECT_TRUE(agc.settled());
}

// The gain moves linearly in dB across the block and ends on the new gain.
TEST(Agc, RampsTheGainAcrossTheBlockWhereItChanges) {
  Agc agc;
  SineSource source(0.1f);
  for (int i = 0; i < 19; ++i) {
    auto block = source.next();
    agc.process(block);
  }
  auto block = source.next();
  const auto input = block;
  agc.process(block);
  ASSERT_FLOAT_EQ(agc.gain_db(), 0.12f);
  for (std::size_t i = 0; i < kBlock; ++i) {
    const float expected = input[i] * std::pow(10.0f, 0.12f * static_cast<float>(i + 1) / 480.0f / 20.0f);
    EXPECT_NEAR(block[i], expected, 1e-6f) << "sample " << i;
  }
  EXPECT_EQ(agc.applied_gain_db(), agc.gain_db());
}

TEST(Agc, RestoredGainIsClampedAndSettled) {
  struct Case {
    float remembered, expected;
  };
  for (const Case c : {Case{6.5f, 6.5f}, Case{-30.0f, -12.0f}, Case{40.0f, 20.0f}, Case{NAN, -12.0f}}) {
    Agc agc;
    agc.restore_gain(c.remembered);
    EXPECT_EQ(agc.gain_db(), c.expected) << c.remembered;
    EXPECT_EQ(agc.applied_gain_db(), c.expected) << c.remembered;
    EXPECT_TRUE(agc.settled());
  }
}

}  // namespace
}  // namespace orvena::engine
