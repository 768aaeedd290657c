// Integer test signals on the 16-bit scale: the generators of
// rnnoise/testing/analysis_reference.py, which computes from the analysis
// formulas the reference values the analysis tests compare with. Integers
// make the buffers identical on both sides.
//
//   const auto buffer = voiced(kPitchBufferSize, 100, 1500, 5);
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <vector>

namespace orvena::rnnoise::testing {

// One sample of a decaying resonance restarted at t = 0.
inline float pulse(std::size_t t, double amplitude) {
  const auto time = static_cast<double>(t);
  return static_cast<float>(std::floor(amplitude * 8000.0 * std::exp(-time / 25.0) * std::cos(0.2 * time) + 0.5));
}

// Pulses every `period` samples, every other one times `alternate`.
inline std::vector<float> pulse_train(std::size_t n, std::size_t period, double alternate = 1.0) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = pulse(i % period, (i / period) % 2 == 1 ? alternate : 1.0);
  return out;
}

// xorshift32 integers in [-amplitude, amplitude].
inline std::vector<float> noise(std::size_t n, std::uint32_t amplitude, std::uint32_t seed) {
  std::vector<float> out(n);
  std::uint32_t state = seed;
  for (float& x : out) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    x = static_cast<float>(static_cast<std::int64_t>(state % (2 * amplitude + 1)) - amplitude);
  }
  return out;
}

inline std::vector<float> tone(std::size_t n, double frequency, double amplitude) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double phase = 2.0 * std::numbers::pi * frequency * static_cast<double>(i) / 48000.0;
    out[i] = static_cast<float>(std::floor(amplitude * std::sin(phase) + 0.5));
  }
  return out;
}

// A pulse train in noise: the noise keeps the multiples of the period from
// correlating exactly alike.
inline std::vector<float> voiced(std::size_t n, std::size_t period, std::uint32_t noise_amplitude, std::uint32_t seed,
                                 double alternate = 1.0) {
  std::vector<float> out = pulse_train(n, period, alternate);
  const std::vector<float> added = noise(n, noise_amplitude, seed);
  for (std::size_t i = 0; i < n; ++i) out[i] += added[i];
  return out;
}

}  // namespace orvena::rnnoise::testing
