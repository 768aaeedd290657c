#include <gtest/gtest.h>

#include "common/log.h"
#include "engine/denoise/factory.h"

namespace orvena::engine {
namespace {

// With the stored model, the program's choice is DeepFilterNet.
TEST(DefaultDenoiserFactories, ChooseDeepFilterNet) {
  log::ScopedCapture capture;
  const auto denoiser = create_denoise_engine();
  ASSERT_NE(denoiser, nullptr);
  EXPECT_EQ(denoiser->latency(), 1440u);
  const auto entries = capture.sink().entries();
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(entries[entries.size() - 2].message, "DeepFilterNet initialized");
  EXPECT_EQ(entries[entries.size() - 2].field("hop_size"), "480");
  EXPECT_EQ(entries.back().message, "Using DeepFilterNet for noise suppression");
}

// The fallback is a working RNNoise: no limit of its own, 480 samples late.
TEST(DefaultDenoiserFactories, FallBackToRnnoise) {
  const auto fallback = default_denoiser_factories().fallback();
  ASSERT_NE(fallback, nullptr);
  EXPECT_EQ(fallback->latency(), 480u);
  EXPECT_FALSE(fallback->set_attenuation_limit(6.0f));
}

}  // namespace
}  // namespace orvena::engine
