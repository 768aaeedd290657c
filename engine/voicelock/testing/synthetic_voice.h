// Test support: deterministic speech-like signals of distinct "voices". A
// voice is a harmonic series on a wandering pitch, shaped by three formant
// peaks, spoken in syllables with short pauses (under the gate's 300 ms
// segment gap) over a faint noise floor. Voices with different formants put
// their energy, and its syllable-rate variation, into different mel bands.
#pragma once

#include <array>
#include <cmath>
#include <complex>
#include <cstddef>
#include <numbers>
#include <random>
#include <vector>

namespace orvena::voicelock::testing {

struct VoiceShape {
  float pitch_hz;
  std::array<float, 3> formants_hz;
  float formant_width_hz;
};

inline constexpr VoiceShape kLowVoice{110.0f, {600.0f, 1100.0f, 2500.0f}, 150.0f};
inline constexpr VoiceShape kHighVoice{210.0f, {350.0f, 2300.0f, 3300.0f}, 150.0f};

// `seconds` of 48 kHz speech; `seed` changes the syllables, phases and
// intonation, not the voice.
inline std::vector<float> synthetic_speech(const VoiceShape& voice, double seconds, unsigned seed) {
  constexpr double kRate = 48000.0;
  constexpr double kTwoPi = 2.0 * std::numbers::pi;
  std::mt19937 generator(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::normal_distribution<double> noise(0.0, 3e-4);

  const size_t length = static_cast<size_t>(seconds * kRate);
  std::vector<float> samples(length);
  const int harmonics = static_cast<int>(7000.0 / voice.pitch_hz);
  std::vector<double> phase(static_cast<size_t>(harmonics) + 1);
  for (double& p : phase) p = kTwoPi * unit(generator);

  size_t at = 0;
  std::vector<double> gain(phase.size());
  std::vector<std::complex<double>> rotor(phase.size()), step(phase.size());
  while (at < length) {
    const size_t syllable = static_cast<size_t>((0.12 + 0.13 * unit(generator)) * kRate);
    const size_t pause = static_cast<size_t>((0.04 + 0.08 * unit(generator)) * kRate);
    const double pitch = voice.pitch_hz * (0.9 + 0.2 * unit(generator));  // intonation
    for (int h = 1; h <= harmonics; ++h) {
      const double f = pitch * h;
      gain[h] = 0.01;
      for (const float formant : voice.formants_hz) {
        const double d = (f - formant) / voice.formant_width_hz;
        gain[h] += std::exp(-0.5 * d * d);
      }
      rotor[h] = std::polar(1.0, phase[h]);
      step[h] = std::polar(1.0, kTwoPi * f / kRate);
    }
    for (size_t i = 0; i < syllable && at < length; ++i, ++at) {
      const double envelope = std::sin(std::numbers::pi * static_cast<double>(i) / static_cast<double>(syllable));
      double value = 0.0;
      for (int h = 1; h <= harmonics; ++h) {
        rotor[h] *= step[h];
        value += gain[h] * rotor[h].imag();
      }
      samples[at] = static_cast<float>(0.05 * envelope * value + noise(generator));
    }
    for (int h = 1; h <= harmonics; ++h) phase[h] = std::arg(rotor[h]);
    for (size_t i = 0; i < pause && at < length; ++i, ++at) samples[at] = static_cast<float>(noise(generator));
  }
  return samples;
}

}  // namespace orvena::voicelock::testing
