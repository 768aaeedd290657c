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

// Mono f32 samples at 48 kHz of `text` spoken by espeak-ng in `voice`; an
// error when espeak-ng or sox is missing or fails.
Expected<std::vector<float>> synthesise_speech(const std::string& text, const std::string& voice = "en-us");

std::vector<float> white_noise(std::size_t n, unsigned seed);
// 1/f noise (−3 dB per octave), unit-ish level.
std::vector<float> pink_noise(std::size_t n, unsigned seed);

// 50 Hz mains hum with its odd harmonics up to 450 Hz (1/k each), peak about 1.
std::vector<float> mains_hum(std::size_t n);

// speech + noise scaled so that the speech-to-noise power ratio is snr_db.
std::vector<float> mix_at_snr(std::span<const float> speech, std::span<const float> noise, float snr_db);

// Scale-invariant signal-to-distortion ratio of `estimate` against `reference`, dB.
double si_sdr(std::span<const float> reference, std::span<const float> estimate);

// The lag (0 … max_lag) at which `delayed` best matches `reference` by
// normalised cross-correlation.
std::size_t best_lag(std::span<const float> reference, std::span<const float> delayed, std::size_t max_lag);

double rms(std::span<const float> x);

// The gain of the speech in `estimate` (aligned with `reference`) between
// low_hz and high_hz: its component along the reference, Σ Re(Y·S*) / Σ |S|²
// over the short-time spectra (960 points, one per 480-sample hop) of the
// hops where the reference is within 40 dB of its loudest. Noise that does not
// correlate with the speech adds nothing; dB.
double speech_gain_db(std::span<const float> reference, std::span<const float> estimate, float low_hz, float high_hz);

// The deepest fall of `estimate` below `reference` (aligned) over sliding
// 500 ms windows where the reference is within 20 dB of its loudest window; dB,
// 0 when it never falls.
double deepest_dip_db(std::span<const float> reference, std::span<const float> estimate);

}  // namespace orvena::deepfilter::testing
