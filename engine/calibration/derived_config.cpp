/*
 * Chooses each setting by thresholds of its own: gain from the speaking level, high-pass from the
 * decay time, limiter from clipping and headroom, denoising from the background noise. No choice
 * depends on another. The comparisons are strict and a NaN fails them, so a NaN level or noise
 * lands in the last branch, with the lowest gain or Strength::Low.
 */
#include "engine/calibration/derived_config.h"

namespace orvena::engine::calibration {

PipelineConfig derive_pipeline_config(const SignalResult& signal,
                                      const EnvironmentResult& environment,
                                      const SpeechResult& speech) {
  PipelineConfig config;
  if (speech.speaking_level_db < -35.0f) {
    config.agc_target_rms = 0.15f;
    config.agc_max_gain = 20.0f;
  } else if (speech.speaking_level_db < -20.0f) {
    config.agc_target_rms = 0.1f;
    config.agc_max_gain = 10.0f;
  } else {
    config.agc_target_rms = 0.08f;
    config.agc_max_gain = 5.0f;
  }

  config.highpass_cutoff = environment.reverb_ms > 150.0f ? 100.0f : 80.0f;

  // Heavy clipping is tested first: 0.6 gives 0.85 whatever the headroom, while exactly 0.5 falls
  // through to 0.9.
  if (signal.clipping_pct > 0.5f) {
    config.limiter_threshold = 0.85f;
  } else if (signal.headroom_db < 3.0f || signal.clipping_pct > 0.0f) {
    config.limiter_threshold = 0.9f;
  } else {
    config.limiter_threshold = 0.95f;
  }

  if (environment.background_noise_db > -25.0f) {
    config.denoise_strength = Strength::High;
  } else if (environment.background_noise_db > -40.0f) {
    config.denoise_strength = Strength::Medium;
  } else {
    config.denoise_strength = Strength::Low;
  }
  return config;
}

}  // namespace orvena::engine::calibration
