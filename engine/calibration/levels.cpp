/*
 * Reduces runs of samples to amplitudes and decibel levels, and collects the speech or pause
 * samples those levels are taken from. The mean square is the common base: rms() and level_db()
 * both go through it. Zero is caught before the logarithm, which would otherwise give minus
 * infinity.
 */
#include "engine/calibration/levels.h"

#include <algorithm>
#include <cmath>

namespace orvena::engine::calibration {

float to_db(float amplitude) {
  if (amplitude <= 0.0f) return kSilenceDb;
  return 20.0f * std::log10(amplitude);
}

float mean_square(std::span<const float> samples) {
  if (samples.empty()) return 0.0f;
  float sum = 0.0f;
  for (const float x : samples) sum += x * x;
  return sum / static_cast<float>(samples.size());
}

float rms(std::span<const float> samples) { return std::sqrt(mean_square(samples)); }

float peak_magnitude(std::span<const float> samples) {
  float peak = 0.0f;
  for (const float x : samples) {
    if (std::fabs(x) > peak) peak = std::fabs(x);
  }
  return peak;
}

float level_db(std::span<const float> samples) {
  const float ms = mean_square(samples);
  if (ms == 0.0f) return kSilenceDb;
  return 20.0f * std::log10(std::sqrt(ms));
}

std::vector<float> gather_samples(std::span<const float> take, std::span<const Segment> segments,
                                  bool speech) {
  std::vector<float> gathered;
  for (const Segment& segment : segments) {
    if (segment.is_speech != speech) continue;
    // In a take of 1000 samples, segment 900–1200 yields 100 samples; for 1100–1200 both ends
    // become 1000 and nothing is added.
    const auto end = std::min<std::uint64_t>(segment.end, take.size());
    const auto start = std::min<std::uint64_t>(segment.start, end);
    gathered.insert(gathered.end(), take.begin() + static_cast<std::ptrdiff_t>(start),
                    take.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return gathered;
}

}  // namespace orvena::engine::calibration
