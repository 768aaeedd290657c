/*
 * Checks the threshold rules of the derivation with a table of measurements and the complete
 * settings expected for them. Several rows sit exactly on a limit, which fixes the side a boundary
 * value belongs to, and two rows use NaN to fix the fallback. Because whole configs are compared,
 * a rule that disturbs a neighbouring setting fails as well.
 */
#include "engine/calibration/derived_config.h"

#include <gtest/gtest.h>

#include <limits>

namespace orvena::engine::calibration {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Holds just the five measurements the derivation reads; the other fields of the three results
// keep their defaults.
struct ConfigCase {
  const char* name;
  float speaking_level_db;
  float reverb_ms;
  float clipping_pct;
  float headroom_db;
  float background_noise_db;
  PipelineConfig expected;
};

// The initializer is positional, so the arguments must follow the member order of PipelineConfig.
PipelineConfig config(Strength strength, float target, float gain, float cutoff, float limiter) {
  return PipelineConfig{strength, target, gain, cutoff, limiter};
}

TEST(DerivedConfig, RulesPerField) {
  // The heavy clipping row also has a headroom of 0, which alone would give 0.9; expecting 0.85
  // pins down that clipping above 0.5 is tested first.
  const std::vector<ConfigCase> cases = {
      {"quiet voice", -40, 0, 0, 10, -60, config(Strength::Low, 0.15f, 20.0f, 80, 0.95f)},
      {"medium voice", -30, 0, 0, 10, -60, config(Strength::Low, 0.1f, 10.0f, 80, 0.95f)},
      {"level of exactly -35", -35, 0, 0, 10, -60, config(Strength::Low, 0.1f, 10.0f, 80, 0.95f)},
      {"level of exactly -20", -20, 0, 0, 10, -60, config(Strength::Low, 0.08f, 5.0f, 80, 0.95f)},
      {"NaN level", kNaN, 0, 0, 10, -60, config(Strength::Low, 0.08f, 5.0f, 80, 0.95f)},
      {"reverberant", -10, 151, 0, 10, -60, config(Strength::Low, 0.08f, 5.0f, 100, 0.95f)},
      {"reverb of exactly 150", -10, 150, 0, 10, -60, config(Strength::Low, 0.08f, 5.0f, 80, 0.95f)},
      {"heavy clipping", -10, 0, 0.6f, 0, -60, config(Strength::Low, 0.08f, 5.0f, 80, 0.85f)},
      {"clipping of exactly 0.5", -10, 0, 0.5f, 10, -60, config(Strength::Low, 0.08f, 5.0f, 80, 0.9f)},
      {"small headroom", -10, 0, 0, 2, -60, config(Strength::Low, 0.08f, 5.0f, 80, 0.9f)},
      {"noisy", -10, 0, 0, 10, -24, config(Strength::High, 0.08f, 5.0f, 80, 0.95f)},
      {"noise of exactly -25", -10, 0, 0, 10, -25, config(Strength::Medium, 0.08f, 5.0f, 80, 0.95f)},
      {"noise of exactly -40", -10, 0, 0, 10, -40, config(Strength::Low, 0.08f, 5.0f, 80, 0.95f)},
      {"NaN noise", -10, 0, 0, 10, kNaN, config(Strength::Low, 0.08f, 5.0f, 80, 0.95f)},
  };
  for (const auto& c : cases) {
    SignalResult signal;
    signal.clipping_pct = c.clipping_pct;
    signal.headroom_db = c.headroom_db;
    EnvironmentResult environment;
    environment.reverb_ms = c.reverb_ms;
    environment.background_noise_db = c.background_noise_db;
    SpeechResult speech;
    speech.speaking_level_db = c.speaking_level_db;
    // No tolerance is added here, so the expected values are written as the same float literals
    // that the derivation assigns.
    EXPECT_EQ(derive_pipeline_config(signal, environment, speech), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace orvena::engine::calibration
