// Voice-activity segmentation of a calibration take: 20 ms frames compared
// with three times a noise floor taken from the quietest tenth of the frames,
// with short flips absorbed so that every segment but the last lasts at least
// 100 ms.
//
//   auto segments = detect_segments(take);   // covers the whole frames, in order
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "engine/calibration/types.h"

namespace orvena::engine::calibration {

inline constexpr std::size_t kFrameSamples = 960;  // 20 ms at 48 kHz
inline constexpr std::size_t kMinSegmentFrames = 5;

// The frame RMS at the tenth percentile (index F × 0.1, truncated). NaN
// frames sort after every number, so they never become the floor unless
// nearly all frames are NaN.
float noise_floor_estimate(std::span<const float> frame_rms);

// Segments covering the take's whole frames without gaps or overlaps; a take
// shorter than one frame is one pause segment, an empty take has none.
std::vector<Segment> detect_segments(std::span<const float> samples);

}  // namespace orvena::engine::calibration
