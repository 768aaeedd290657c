// The room around the microphone: noise in the pauses, how long the sound
// takes to fall 20 dB after each speech segment (a reverberation estimate)
// and how far the speaker seems to be, from the speech level.
#pragma once

#include <span>

#include "engine/calibration/types.h"

namespace orvena::engine::calibration::environment {

// Never fails; a take without pauses reads -60 dB of noise, one without a
// measurable decay 0 ms.
EnvironmentResult analyze(std::span<const float> samples, std::span<const Segment> segments);

}  // namespace orvena::engine::calibration::environment
