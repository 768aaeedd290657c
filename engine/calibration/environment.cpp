#include "engine/calibration/environment.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "engine/calibration/levels.h"
#include "engine/calibration/vad.h"

namespace orvena::engine::calibration::environment {
namespace {

constexpr float kNoSamplesDb = -60.0f;
// Only this much audio after a segment is searched for the decay (500 ms);
// a segment whose decay is not found there counts as the longest decay.
constexpr std::size_t kDecaySearchSamples = 24000;
constexpr float kUnmeasuredDecayMs = 500.0f;
constexpr float kDecayRatio = 0.1f;  // -20 dB

// Decay after a speech segment that ends at `end`, or nothing when the
// segment cannot be measured (ends the take, or silent reference).
std::optional<float> decay_ms(std::span<const float> samples, std::size_t end) {
  const std::size_t n = samples.size();
  if (end >= n) return std::nullopt;
  const std::size_t ref_start = end < kFrameSamples ? 0 : end - kFrameSamples;
  const auto reference = samples.subspan(ref_start, end - ref_start);
  const float ref_ms = mean_square(reference);
  if (ref_ms == 0.0f) return std::nullopt;
  const float ref_rms = std::sqrt(ref_ms);
  if (n - end < kFrameSamples) return kUnmeasuredDecayMs;

  const std::size_t limit = std::min(n, end + kDecaySearchSamples);
  for (std::size_t k = 0; end + (k + 1) * kFrameSamples <= limit; ++k) {
    const auto block = samples.subspan(end + k * kFrameSamples, kFrameSamples);
    if (rms(block) < kDecayRatio * ref_rms) {
      return static_cast<float>(k * kFrameSamples) / kAnalysisRate * 1000.0f;
    }
  }
  return kUnmeasuredDecayMs;
}

Distance distance_from_level(float speech_db) {
  if (speech_db > -20.0f) return Distance::Close;
  if (speech_db > -35.0f) return Distance::Medium;
  return Distance::Far;
}

}  // namespace

EnvironmentResult analyze(std::span<const float> samples, std::span<const Segment> segments) {
  const std::vector<float> speech = gather_samples(samples, segments, true);
  const std::vector<float> pauses = gather_samples(samples, segments, false);

  float decay_sum = 0.0f;
  std::size_t decays = 0;
  for (const Segment& segment : segments) {
    if (!segment.is_speech) continue;
    if (const auto decay = decay_ms(samples, segment.end)) {
      decay_sum += *decay;
      ++decays;
    }
  }

  EnvironmentResult result;
  result.background_noise_db = pauses.empty() ? kNoSamplesDb : level_db(pauses);
  result.reverb_ms = decays == 0 ? 0.0f : decay_sum / static_cast<float>(decays);
  result.distance = distance_from_level(speech.empty() ? kNoSamplesDb : level_db(speech));
  return result;
}

}  // namespace orvena::engine::calibration::environment
