// Level and clipping of a calibration take: RMS, peak, an approximate
// loudness, the noise floor of the pauses, signal-to-noise ratio, dynamic
// range, clipped samples and headroom.
#pragma once

#include <span>

#include "engine/calibration/types.h"

namespace orvena::engine::calibration::signal {

// Samples at or above this magnitude count as clipped.
inline constexpr float kClipLevel = 0.99f;

// Never fails; an empty take gives the floor values (-96 dB, 0 %).
SignalResult analyze(std::span<const float> samples, std::span<const Segment> segments);

}  // namespace orvena::engine::calibration::signal
