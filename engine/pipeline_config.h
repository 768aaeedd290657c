// The processing settings shared by the engine, its pipelines, the offline
// processing and calibration.
//
//   PipelineConfig config;                 // the defaults below
//   config.agc_target_rms = 0.05f;         // calibration's choice
//   engine.apply_pipeline_config(config);
#pragma once

#include <cstdint>

namespace orvena::engine {

// Noise-reduction strength, stored as a byte (0-3) in the engine's shared
// flag and in calibration.json.
enum class Strength : std::uint8_t { Low = 0, Medium = 1, High = 2, Auto = 3 };

// The pipelines take any byte from the shared flag: every value other than
// Low, Medium and High counts as Auto.
constexpr Strength strength_from_byte(std::uint8_t value) {
  return value <= 2 ? static_cast<Strength>(value) : Strength::Auto;
}

// Fields in this order (calibration.json keeps it).
struct PipelineConfig {
  // Stored and returned only: the strength in force comes from the engine's
  // strength flag.
  Strength denoise_strength = Strength::High;
  float agc_target_rms = 0.1f;     // linear RMS; gain-control target
  float agc_max_gain = 10.0f;      // linear factor; gain-control ceiling
  float highpass_cutoff = 80.0f;   // Hz
  float limiter_threshold = 0.95f; // linear peak

  bool operator==(const PipelineConfig&) const = default;
};

}  // namespace orvena::engine
