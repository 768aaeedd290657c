// A synthetic "voice in a noisy room" take for the default simulated
// microphone: a glottal pulse train with a wandering pitch through vowel
// formants, in syllables and pauses, over low-level noise. Deterministic, so
// the same every run; made at start-up instead of shipping a recording.
#pragma once

#include <cstdint>
#include <vector>

namespace orvena::coreaudio::sim {

// `seconds` of mono samples at `sample_rate`, peak below 0.5.
std::vector<float> make_voice_with_noise(double sample_rate, double seconds);

}  // namespace orvena::coreaudio::sim
