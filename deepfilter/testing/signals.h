// Test signals and measures for the whole-signal checks: speech synthesised
// by espeak-ng (resampled to 48 kHz by sox, into a temporary folder), white
// and pink noise, mixing at a given SNR, SI-SDR and the lag of best
// cross-correlation.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"

namespace orvena::deepfilter::testing {

// Mono f32 samples at 48 kHz of `text` spoken by espeak-ng; an error when
// espeak-ng or sox is missing or fails.
Expected<std::vector<float>> synthesise_speech(const std::string& text);

std::vector<float> white_noise(std::size_t n, unsigned seed);
// 1/f noise (−3 dB per octave), unit-ish level.
std::vector<float> pink_noise(std::size_t n, unsigned seed);

// speech + noise scaled so that the speech-to-noise power ratio is snr_db.
std::vector<float> mix_at_snr(std::span<const float> speech, std::span<const float> noise, float snr_db);

// Scale-invariant signal-to-distortion ratio of `estimate` against `reference`, dB.
double si_sdr(std::span<const float> reference, std::span<const float> estimate);

// The lag (0 … max_lag) at which `delayed` best matches `reference` by
// normalised cross-correlation.
std::size_t best_lag(std::span<const float> reference, std::span<const float> delayed, std::size_t max_lag);

double rms(std::span<const float> x);

}  // namespace orvena::deepfilter::testing
