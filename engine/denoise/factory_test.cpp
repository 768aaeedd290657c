/*
 * Tests the choice between the two factories alone, with delay denoisers in place of the real
 * ones. Their differing latencies, 1440 and 480, tell which factory supplied the result, and the
 * captured log must hold exactly one entry that names the choice.
 */
#include "engine/denoise/factory.h"

#include <gtest/gtest.h>

#include "common/log.h"
#include "engine/denoise/testing/delay_denoiser.h"

namespace orvena::engine {
namespace {

using testing::DelayDenoiser;

TEST(CreateDenoiseEngine, PrefersDeepFilterNetWhenItBuilds) {
  log::ScopedCapture capture;
  // Counts calls, because a fallback that was built and then thrown away would not show in the
  // result.
  int fallbacks = 0;
  const DenoiserFactories factories{
      [] { return Expected<std::unique_ptr<DenoiseEngine>>(std::make_unique<DelayDenoiser>(1440, 1.0f, true)); },
      [&] {
        ++fallbacks;
        return std::make_unique<DelayDenoiser>(480, 1.0f, false);
      }};
  const auto denoiser = create_denoise_engine(factories);
  EXPECT_EQ(denoiser->latency(), 1440u);
  EXPECT_EQ(fallbacks, 0);
  const auto entries = capture.sink().entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, log::Level::Info);
  EXPECT_EQ(entries[0].target, "orvena_engine::denoise");
  EXPECT_EQ(entries[0].message, "Using DeepFilterNet for noise suppression");
}

TEST(CreateDenoiseEngine, FallsBackToRnnoiseWithTheOuterMessage) {
  log::ScopedCapture capture;
  // The error wraps a second one, "inner"; the expected text below leaves it out, so printing the
  // whole chain would fail the test.
  const DenoiserFactories factories{
      [] { return Expected<std::unique_ptr<DenoiseEngine>>(Error("model archive unreadable", Error("inner"))); },
      [] { return std::make_unique<DelayDenoiser>(480, 1.0f, false); }};
  const auto denoiser = create_denoise_engine(factories);
  EXPECT_EQ(denoiser->latency(), 480u);
  const auto entries = capture.sink().entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, log::Level::Warn);
  EXPECT_EQ(entries[0].target, "orvena_engine::denoise");
  EXPECT_EQ(entries[0].message, "DeepFilterNet unavailable (model archive unreadable), falling back to RNNoise");
}

}  // namespace
}  // namespace orvena::engine
