/*
 * Checks the RNNoise adapter by comparing its output with references: a bare rnnoise state fed the
 * same scaled frames, a fresh adapter, or the untouched input. Most cases synthesise a signal,
 * push it frame by frame through one denoiser, then compare samples. The denoiser carries state
 * from frame to frame, so each test creates its own and two runs match only if they see the same
 * frames in the same order.
 */
#include "engine/denoise/rnnoise.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "common/log.h"
#include "common/realtime.h"
#include "common/testing/alloc_counter.h"
#include "engine/denoise/factory.h"

namespace orvena::engine {
namespace {

constexpr std::size_t kFrame = 480;

// Speech-like test input in the engine's ±1 range: a voiced pulse train in noise.
std::vector<float> voiced_in_noise(std::size_t frames, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.03f);
  std::vector<float> out(frames * kFrame);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // 480 is no multiple of 211, so the pulses fall at different places in successive frames.
    const float t = static_cast<float>(i % 211);
    out[i] = 0.3f * std::exp(-t / 30.0f) * std::cos(0.12f * t) + noise(rng);
  }
  return out;
}

// Takes the signal by value, so the caller's input survives for the comparison. Samples after the
// last whole frame come back unprocessed.
std::vector<float> run(DenoiseEngine& denoiser, std::vector<float> signal) {
  for (std::size_t f = 0; f + kFrame <= signal.size(); f += kFrame) {
    denoiser.process_frame(std::span(signal).subspan(f, kFrame));
  }
  return signal;
}

TEST(RnnoiseDenoiser, ScalesToTheSixteenBitRangeAndBack) {
  // A frame at half scale (16384 for the state), then a voiced signal.
  std::vector<float> in(kFrame, 0.5f);
  const std::vector<float> voiced = voiced_in_noise(19, 1);
  in.insert(in.end(), voiced.begin(), voiced.end());
  auto denoiser = RnnoiseDenoiser::create();
  const std::vector<float> out = run(*denoiser, in);

  // The reference must see all 20 frames from the first, since its output depends on earlier ones.
  auto state = rnnoise::DenoiseState::create();
  std::array<float, kFrame> scaled, cleaned;
  for (std::size_t f = 0; f < 20; ++f) {
    for (std::size_t i = 0; i < kFrame; ++i) scaled[i] = in[f * kFrame + i] * 32768.0f;
    static_cast<void>(state->process_frame(cleaned, scaled));
    // Exact equality is fair because 32768 is a power of two: scaling by it changes only the
    // exponent, so 0.5 becomes exactly 16384.
    for (std::size_t i = 0; i < kFrame; ++i) ASSERT_EQ(out[f * kFrame + i], cleaned[i] / 32768.0f) << f << ":" << i;
  }
}

TEST(RnnoiseDenoiser, DelaysByItsLatency) {
  auto denoiser = RnnoiseDenoiser::create();
  EXPECT_EQ(denoiser->latency(), 480u);
  // A quiet impulse keeps every frame below the silence threshold, where the
  // denoiser passes its (high-passed) input through unchanged.
  std::vector<float> in(4 * kFrame, 0.0f);
  in[100] = 1e-5f;
  const std::vector<float> out = run(*denoiser, in);
  // Compared by magnitude, so a negative peak would count too. The impulse at 100 must come out at
  // 100 + 480 = 580, in the second of the four frames.
  const auto peak = std::max_element(out.begin(), out.end(), [](float a, float b) { return std::abs(a) < std::abs(b); });
  EXPECT_EQ(static_cast<std::size_t>(peak - out.begin()), 100 + denoiser->latency());
  EXPECT_FLOAT_EQ(*peak, 1e-5f);
}

TEST(RnnoiseDenoiser, CannotLimitItsAttenuation) {
  auto denoiser = RnnoiseDenoiser::create();
  for (const std::optional<float> limit : {std::optional<float>{}, std::optional<float>{6.0f},
                                           std::optional<float>{12.0f}, std::optional<float>{100.0f}}) {
    EXPECT_FALSE(denoiser->set_attenuation_limit(limit));
  }
}

TEST(RnnoiseDenoiser, ResetStartsAFreshState) {
  const std::vector<float> in = voiced_in_noise(10, 2);
  auto fresh = RnnoiseDenoiser::create();
  const std::vector<float> expected = run(*fresh, in);

  auto used = RnnoiseDenoiser::create();
  // Seven frames of another signal give the state a history that reset() must erase.
  static_cast<void>(run(*used, voiced_in_noise(7, 3)));
  used->reset();
  EXPECT_EQ(run(*used, in), expected);
}

TEST(RnnoiseDenoiser, LeavesFramesOfAnotherLengthAlone) {
  auto denoiser = RnnoiseDenoiser::create();
  std::vector<float> frame(479, 0.25f);
  denoiser->process_frame(frame);
  EXPECT_EQ(frame, std::vector<float>(479, 0.25f));
  // Two whole frames' worth: a multiple of 480 is not split up either.
  frame.assign(960, 0.25f);
  denoiser->process_frame(frame);
  EXPECT_EQ(frame, std::vector<float>(960, 0.25f));
}

TEST(RnnoiseDenoiser, ProcessingAllocatesNothing) {
  auto denoiser = RnnoiseDenoiser::create();
  std::vector<float> signal = voiced_in_noise(30, 4);
  const auto before = orvena::testing::realtime_allocation_count();
  {
    RealtimeScope rt;
    // Written out because run() takes a copy of the signal, which would itself allocate.
    for (std::size_t f = 0; f < 30; ++f) denoiser->process_frame(std::span(signal).subspan(f * kFrame, kFrame));
  }
  EXPECT_EQ(orvena::testing::realtime_allocation_count(), before);
}

TEST(CreateDenoiseEngine, FallsBackToRnnoiseWhenDeepFilterNetCannotBeBuilt) {
  // Must exist before the engine is created, or the fallback warning would go uncaptured.
  log::ScopedCapture capture;
  const DenoiserFactories factories{
      [] {
        return Expected<std::unique_ptr<DenoiseEngine>>(
            Error("Failed to read the DeepFilterNet model archive", Error("not a gzip stream")));
      },
      [] { return RnnoiseDenoiser::create(); }};
  const auto denoiser = create_denoise_engine(factories);
  ASSERT_NE(dynamic_cast<RnnoiseDenoiser*>(denoiser.get()), nullptr);
  EXPECT_EQ(denoiser->latency(), 480u);
  EXPECT_TRUE(capture.sink().contains(
      log::Level::Warn,
      "DeepFilterNet unavailable (Failed to read the DeepFilterNet model archive), falling back to RNNoise"));
}

}  // namespace
}  // namespace orvena::engine
