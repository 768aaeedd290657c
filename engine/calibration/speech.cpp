/*
 * Describes the voice using only the samples of segments marked as speech, joined into one run.
 * From that run come the level, the spread of its block levels, Goertzel powers at fixed
 * frequencies and a pitch from an autocorrelation over its start. Without speech the analysis
 * returns early, because the later steps divide by the number of samples.
 */
#include "engine/calibration/speech.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>

#include "engine/calibration/levels.h"
#include "engine/calibration/vad.h"

namespace orvena::engine::calibration::speech {
namespace {

// Pitch search: lags of 120 … 600 samples are 400 … 80 Hz.
constexpr std::size_t kMinLag = 120;
constexpr std::size_t kMaxLag = 600;

// Standard deviation of the 20 ms block levels of the speech: how much the
// speaker's volume wanders.
float consistency_db(std::span<const float> speech) {
  std::vector<float> levels;
  for (std::size_t start = 0; start + kFrameSamples <= speech.size(); start += kFrameSamples) {
    const auto block = speech.subspan(start, kFrameSamples);
    // Digital silence has no usable level and would inflate the spread, so such blocks are left
    // out.
    if (mean_square(block) == 0.0f) continue;
    const float level = level_db(block);
    if (level > kSilenceDb) levels.push_back(level);
  }
  if (levels.size() < 2) return 0.0f;
  float sum = 0.0f;
  for (const float level : levels) sum += level;
  const float mean = sum / static_cast<float>(levels.size());
  float squares = 0.0f;
  for (const float level : levels) squares += (level - mean) * (level - mean);
  // Dividing by n - 1 is why two levels are required above: -20 and -14 dB give √(18 / 1) = 4.24
  // dB.
  return std::sqrt(squares / static_cast<float>(levels.size() - 1));
}

float pitch_hz(std::span<const float> speech) {
  const std::size_t m = speech.size();
  if (m < kMaxLag) return 0.0f;
  const std::size_t max_lag = std::min(m - 1, kMaxLag);
  // With 1200 samples or more the window is 1200 and the last lag 600; with exactly 600 samples
  // they are 600 and 599, so at least one product overlaps at the longest lag.
  const std::size_t window = std::min(m, 2 * max_lag);
  const std::size_t last_lag = std::min(window - 1, max_lag);

  std::size_t best_lag = 0;
  float best = std::numeric_limits<float>::lowest();
  for (std::size_t lag = kMinLag; lag <= last_lag; ++lag) {
    float sum = 0.0f;
    for (std::size_t i = 0; i + lag < window; ++i) sum += speech[i] * speech[i + lag];
    // Longer lags sum fewer products, so the mean is compared; otherwise short lags would be
    // favoured.
    const float r = sum / static_cast<float>(window - lag);
    if (r > best) {
      best = r;
      best_lag = lag;
    }
  }
  // A lag of 320 samples gives 48000 / 320 = 150 Hz. A best value that is not positive, as for
  // silence, means no pitch.
  return best > 0.0f ? kAnalysisRate / static_cast<float>(best_lag) : 0.0f;
}

}  // namespace

float goertzel_power(std::span<const float> samples, float frequency_hz) {
  const auto m = static_cast<float>(samples.size());
  // The frequency snaps to a whole number of cycles over the input: with 600 samples, 85 Hz
  // becomes 1 cycle, which is 80 Hz.
  const float k = std::round(frequency_hz * m / kAnalysisRate);
  const float omega = 2.0f * std::numbers::pi_v<float> * k / m;
  const float coefficient = 2.0f * std::cos(omega);
  float s1 = 0.0f;
  float s2 = 0.0f;
  for (const float x : samples) {
    const float s = x + coefficient * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return s1 * s1 + s2 * s2 - coefficient * s1 * s2;
}

SpeechResult analyze(std::span<const float> samples, std::span<const Segment> segments) {
  const std::vector<float> speech = gather_samples(samples, segments, true);
  SpeechResult result;
  if (speech.empty()) {
    result.speaking_level_db = kSilenceDb;
    result.voice_energy_db = kSilenceDb;
    return result;
  }
  result.speaking_level_db = level_db(speech);
  result.speaking_consistency_db = consistency_db(speech);

  const auto power = [&](float hz) { return goertzel_power(speech, hz); };
  constexpr std::array<float, 8> kVoiceBins = {85, 100, 120, 150, 180, 200, 250, 300};
  float energy = 0.0f;
  for (const float hz : kVoiceBins) energy += power(hz);
  energy /= static_cast<float>(kVoiceBins.size());
  // The power is not divided by the length, so this value grows with the amount of speech and is
  // not relative to full scale.
  result.voice_energy_db = energy != 0.0f ? 20.0f * std::log10(std::sqrt(energy)) : kSilenceDb;

  const float low = power(85) + power(150) + power(250);
  const float mid = power(400) + power(800) + power(1200) + power(1600);
  const float high = power(2500) + power(4000) + power(6000) + power(8000);
  const float total = low + mid + high;
  // With no power at the probed frequencies the shares keep their initial values instead of
  // becoming 0 / 0.
  if (total > 0.0f) {
    result.spectrum_low = low / total;
    result.spectrum_mid = mid / total;
    result.spectrum_high = high / total;
  }
  result.fundamental_freq_hz = pitch_hz(speech);
  return result;
}

}  // namespace orvena::engine::calibration::speech
