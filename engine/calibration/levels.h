// Level arithmetic shared by the analyses. Everything is single precision and
// sums run over the samples in order, so results are reproducible bit for bit.
#pragma once

#include <span>
#include <vector>

#include "engine/calibration/types.h"

namespace orvena::engine::calibration {

// Floor of every level: what a zero (or negative) amplitude reads as.
inline constexpr float kSilenceDb = -96.0f;

// 20·log10(x); -96 for x ≤ 0, NaN stays NaN.
float to_db(float amplitude);

// Mean of the squares; 0 for no samples.
float mean_square(std::span<const float> samples);

// sqrt(mean square); 0 for no samples.
float rms(std::span<const float> samples);

// Largest magnitude, from 0; NaN samples never compare greater and are skipped.
float peak_magnitude(std::span<const float> samples);

// Level of a run of samples: 20·log10(rms), -96 when the mean square is 0.
float level_db(std::span<const float> samples);

// The samples of the speech segments (or of the pauses), concatenated in
// segment order; each segment is clipped to the take.
std::vector<float> gather_samples(std::span<const float> take, std::span<const Segment> segments,
                                  bool speech);

}  // namespace orvena::engine::calibration
