// Signals for the calibration tests: speech spoken by espeak-ng at test time
// (into a temporary folder; nothing large is committed), noises, mains hum,
// clipping and a synthetic room. All at 48 kHz mono; seeds are fixed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"

namespace orvena::engine::calibration::testing {

inline constexpr std::size_t kRate = 48000;

// A French sentence spoken by espeak-ng, resampled to 48 kHz, peak 1.0; an
// error when espeak-ng or sox is missing or fails (the setup installs both).
Expected<std::vector<float>> spoken_french(const std::string& text);

// A calibration-like take of `seconds`: `lead` seconds of silence, then the
// speech repeated with short pauses until the take is full, scaled so the
// voiced parts have an RMS of `speech_db` dBFS.
std::vector<float> calibration_take(const std::vector<float>& speech, float speech_db,
                                    float seconds = 15.0f, float lead = 0.6f);

// RMS, in dBFS, of the 20 ms frames within 30 dB of the loudest.
float active_level_db(const std::vector<float>& samples);

std::vector<float> white_noise(std::size_t n, float rms, std::uint32_t seed);
std::vector<float> pink_noise(std::size_t n, float rms, std::uint32_t seed);
std::vector<float> sine(std::size_t n, float hz, float amplitude);
// A burst of sine that stops dead, for decay measurements.
std::vector<float> tone_frames(std::size_t frames, float hz, float amplitude);

void add(std::vector<float>& into, const std::vector<float>& other);
void scale(std::vector<float>& samples, float gain);
// Multiplies by `gain` and clamps to ±1, as an overdriven input does.
void overdrive(std::vector<float>& samples, float gain);
// Convolves with an exponentially decaying sparse noise impulse whose level
// falls 60 dB in `rt60` seconds, keeping the length.
std::vector<float> reverberate(const std::vector<float>& dry, float rt60, std::uint32_t seed);

}  // namespace orvena::engine::calibration::testing
