/*
 * Splits a take into alternating pause and speech segments. The RMS of each whole frame is
 * computed first, because the floor that decides what counts as speech comes from the entire take.
 * A single pass then closes a segment when a frame disagrees with the current state and the
 * segment is long enough.
 */
#include "engine/calibration/vad.h"

#include <algorithm>
#include <cmath>

#include "engine/calibration/levels.h"

namespace orvena::engine::calibration {
namespace {

// A strict weak ordering over floats that may be NaN: numbers ascending, NaN
// after all of them (std::sort with a bare `<` is undefined once NaN appears).
bool less_nan_last(float a, float b) {
  if (std::isnan(b)) return !std::isnan(a);
  return a < b;
}

}  // namespace

float noise_floor_estimate(std::span<const float> frame_rms) {
  if (frame_rms.empty()) return 0.0f;
  std::vector<float> sorted(frame_rms.begin(), frame_rms.end());
  std::sort(sorted.begin(), sorted.end(), less_nan_last);
  const auto tenth = static_cast<std::size_t>(static_cast<float>(sorted.size()) * 0.1f);
  return sorted[std::min(tenth, sorted.size() - 1)];
}

std::vector<Segment> detect_segments(std::span<const float> samples) {
  const std::size_t n = samples.size();
  if (n == 0) return {};
  if (n < kFrameSamples) return {Segment{0, n, false}};

  const std::size_t frames = n / kFrameSamples;
  std::vector<float> frame_rms(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    frame_rms[i] = rms(samples.subspan(i * kFrameSamples, kFrameSamples));
  }
  const float floor = noise_floor_estimate(frame_rms);

  std::vector<Segment> segments;
  bool current = frame_rms[0] > 3.0f * floor;
  std::size_t start = 0;
  for (std::size_t i = 1; i < frames; ++i) {
    const bool speech = frame_rms[i] > 3.0f * floor;
    // A flip that comes too early leaves both start and current alone, so its frame joins the
    // running segment. With start at 0, a flip at frame 4 is ignored (4 < 5), while one at frame 6
    // closes [0, 6).
    if (speech == current || i - start < kMinSegmentFrames) continue;
    segments.push_back({start * kFrameSamples, i * kFrameSamples, current});
    start = i;
    current = speech;
  }
  segments.push_back({start * kFrameSamples, frames * kFrameSamples, current});
  return segments;
}

}  // namespace orvena::engine::calibration
