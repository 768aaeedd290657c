// The voice in a calibration take: speaking level and its steadiness, energy
// around the fundamental, the balance of low, middle and high bands (Goertzel
// powers at fixed frequencies, no transform of the whole take) and a pitch
// estimate from the autocorrelation of the first 25 ms of speech.
#pragma once

#include <span>

#include "engine/calibration/types.h"

namespace orvena::engine::calibration::speech {

// Unnormalised Goertzel power of `samples` at the bin nearest `frequency_hz`
// (48 kHz).
float goertzel_power(std::span<const float> samples, float frequency_hz);

// Never fails; a take without speech gives -96 dB levels and zeros.
SpeechResult analyze(std::span<const float> samples, std::span<const Segment> segments);

}  // namespace orvena::engine::calibration::speech
