/*
 * Turns the measurements of a calibration take into whole-number scores. Each partial score adds
 * three ramp or step terms whose maxima come to 100, and only their sum is rounded, by to_score,
 * which also guards the conversion to an integer. The total passes the three finished scores
 * through that same function, with weights that add up to 1. Nothing is kept between calls.
 */
#include "engine/calibration/score.h"

#include <algorithm>
#include <cmath>

namespace orvena::engine::calibration {
namespace {

// Nearest integer, halves away from zero, kept within 0 … 100 (NaN gives 0).
std::uint32_t to_score(float points) {
  const float rounded = std::round(points);
  // The negated test also catches NaN, which, like a negative value, must not reach the cast:
  // converting it to an unsigned integer would be undefined.
  if (!(rounded > 0.0f)) return 0;
  return static_cast<std::uint32_t>(std::min(rounded, 100.0f));
}

// Each term is written so that a NaN measurement fails every comparison and
// falls through to 0 points.
float snr_points(float snr_db) {
  if (snr_db >= 40.0f) return 40.0f;
  if (snr_db >= 10.0f) return (snr_db - 10.0f) / 30.0f * 40.0f;
  return 0.0f;
}

float headroom_points(float headroom_db) {
  if (headroom_db >= 6.0f) return 30.0f;
  if (headroom_db >= 1.0f) return (headroom_db - 1.0f) / 5.0f * 30.0f;
  return 0.0f;
}

float clipping_points(float clipping_pct) {
  if (clipping_pct <= 0.0f) return 30.0f;
  if (clipping_pct < 1.0f) return (1.0f - clipping_pct) * 30.0f;
  return 0.0f;
}

float noise_points(float noise_db) {
  if (noise_db <= -50.0f) return 40.0f;
  // Less noise is better: -35 dB gives |20 - 35| / 30 * 40 = 20 points, and the ramp reaches 0 at
  // -20 dB.
  if (noise_db <= -20.0f) return std::fabs(20.0f + noise_db) / 30.0f * 40.0f;
  return 0.0f;
}

float reverb_points(float reverb_ms) {
  if (reverb_ms <= 20.0f) return 30.0f;
  if (reverb_ms <= 200.0f) return ((reverb_ms - 20.0f) / -180.0f + 1.0f) * 30.0f;
  return 0.0f;
}

float distance_points(Distance distance) {
  switch (distance) {
    case Distance::Close: return 30.0f;
    case Distance::Medium: return 15.0f;
    case Distance::Far: return 0.0f;
  }
  return 0.0f;
}

float level_points(float level_db) {
  if (level_db >= -20.0f && level_db <= -6.0f) return 40.0f;
  // Below the plateau, -25 dB gives (5 / -10 + 1) * 40 = 20 points and -30 dB gives 0.
  if (level_db >= -30.0f && level_db < -20.0f) return ((-20.0f - level_db) / -10.0f + 1.0f) * 40.0f;
  if (level_db > -6.0f && level_db <= 0.0f) return (1.0f - (level_db + 6.0f) / 6.0f) * 40.0f;
  return 0.0f;
}

float consistency_points(float consistency_db) {
  if (consistency_db <= 3.0f) return 30.0f;
  if (consistency_db <= 12.0f) return ((consistency_db - 3.0f) / -9.0f + 1.0f) * 30.0f;
  return 0.0f;
}

float pitch_points(float pitch_hz) {
  if (pitch_hz >= 80.0f && pitch_hz <= 400.0f) return 30.0f;
  // A positive pitch outside 80 to 400 Hz still earns half; 0, which the speech analysis reports
  // when it finds no pitch, earns nothing.
  if (pitch_hz > 0.0f) return 15.0f;
  return 0.0f;
}

}  // namespace

std::uint32_t compute_hardware_score(const SignalResult& signal) {
  return to_score(snr_points(signal.snr_db) + headroom_points(signal.headroom_db) +
                  clipping_points(signal.clipping_pct));
}

std::uint32_t compute_environment_score(const EnvironmentResult& environment) {
  return to_score(noise_points(environment.background_noise_db) +
                  reverb_points(environment.reverb_ms) + distance_points(environment.distance));
}

std::uint32_t compute_speech_score(const SpeechResult& speech) {
  return to_score(pitch_points(speech.fundamental_freq_hz) +
                  (level_points(speech.speaking_level_db) +
                   consistency_points(speech.speaking_consistency_db)));
}

std::uint32_t compute_total_score(std::uint32_t hardware, std::uint32_t environment,
                                  std::uint32_t speech) {
  // Scores of 50, 51 and 52 give 15 + 17.85 + 18.2 = 51.05, so 51.
  const float total = static_cast<float>(speech) * 0.35f +
                      (static_cast<float>(environment) * 0.35f + static_cast<float>(hardware) * 0.3f);
  return to_score(total);
}

}  // namespace orvena::engine::calibration
