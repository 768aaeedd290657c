/*
 * Measures the levels of one take in a single call without keeping state. The samples are split by
 * the segments into speech and pauses: the pauses set the noise floor, the speech the signal side
 * of the ratio, and the whole take the RMS, peak and clipping. Ratios are differences of decibel
 * values, so fallbacks for missing parts must be chosen before the conversion.
 */
#include "engine/calibration/signal.h"

#include <cmath>

#include "engine/calibration/levels.h"

namespace orvena::engine::calibration::signal {
namespace {

// RMS assumed for the pauses when the take has none: keeps the noise floor
// and the ratios finite (-80 dB).
constexpr float kNoPauseRms = 0.0001f;

}  // namespace

SignalResult analyze(std::span<const float> samples, std::span<const Segment> segments) {
  const std::vector<float> speech = gather_samples(samples, segments, true);
  const std::vector<float> pauses = gather_samples(samples, segments, false);

  // The ms stands for the mean square, not for milliseconds.
  const float whole_ms = mean_square(samples);
  const float whole_rms = std::sqrt(whole_ms);
  const float peak = peak_magnitude(samples);
  const float noise_rms = pauses.empty() ? kNoPauseRms : rms(pauses);
  const float speech_rms = speech.empty() ? whole_rms : rms(speech);

  SignalResult result;
  result.rms_db = to_db(whole_rms);
  result.peak_db = to_db(peak);
  // A zero mean square must not reach the logarithm, which would give minus infinity.
  result.lufs_approx = whole_ms == 0.0f ? kSilenceDb : 20.0f * std::log10(whole_rms) - 0.691f;
  result.noise_floor_db = to_db(noise_rms);
  result.snr_db = to_db(speech_rms) - to_db(noise_rms);
  result.dynamic_range_db = to_db(peak) - to_db(noise_rms);
  for (const float x : samples) {
    if (std::fabs(x) >= kClipLevel) ++result.clipping_count;
  }
  result.clipping_pct = samples.empty() ? 0.0f
                                        : static_cast<float>(result.clipping_count) /
                                              static_cast<float>(samples.size()) * 100.0f;
  result.headroom_db = peak > 0.0f ? -result.peak_db : 96.0f;
  return result;
}

}  // namespace orvena::engine::calibration::signal
