/*
 * Turns the samples in the pitch buffer into two spectra, band statistics and the network's input,
 * then blends the spectra once band gains are known. Both spectra come from transform_input_frame,
 * the second shifted back by the period the pitch search has just found. Apart from the gains,
 * pitch_filter works on what compute_frame_features left in the members, so it must follow that
 * call on the same frame. The cepstral memory and the last pitch carry over between frames.
 */
#include "rnnoise/denoise_features.h"

#include <algorithm>
#include <cmath>

#include "rnnoise/bands.h"

namespace orvena::rnnoise {
namespace {

constexpr float kSilenceEnergy = 0.04f;

// log10 band energies with a floor that follows the spectrum down by at most
// 1.5 per band and never sits more than 7 below the loudest band so far, so
// that empty high bands do not dominate the cepstrum.
BandValues floored_log_energy(const BandValues& energy, float& total) {
  // A band of energy 1e6 followed by empty ones gives 6, 4.5, 3, 1.5, 0 and then stays at -1,
  // seven below the peak. The total sums the raw energies, so the floors cannot hide silence.
  BandValues out;
  float log_max = -2.0f;
  float follow = -2.0f;
  total = 0.0f;
  for (std::size_t b = 0; b < kBandCount; ++b) {
    float ly = std::log10(energy[b] + 0.01f);
    ly = std::max(log_max - 7.0f, std::max(follow - 1.5f, ly));
    log_max = std::max(log_max, ly);
    follow = std::max(follow - 1.5f, ly);
    out[b] = ly;
    total += energy[b];
  }
  return out;
}

float squared_distance(const BandValues& a, const BandValues& b) {
  float sum = 0.0f;
  for (std::size_t k = 0; k < kBandCount; ++k) {
    const float d = a[k] - b[k];
    sum += d * d;
  }
  return sum;
}

}  // namespace

void transform_input_frame(std::span<const float, kPitchBufferSize> pitch_buffer, std::size_t delay,
                           Spectrum& spectrum, BandValues& energies, RealFft& fft,
                           std::span<float, kWindowSize> scratch) noexcept {
  const SharedTables& tables = shared_tables();
  // With a 1728-sample buffer the offset is 768 - delay, so a delay above 768 would start before
  // the buffer.
  const float* start = pitch_buffer.data() + (kPitchBufferSize - kWindowSize - delay);
  for (std::size_t n = 0; n < kWindowSize; ++n) scratch[n] = start[n] * tables.window[n];
  fft.forward(scratch, spectrum);
  for (auto& bin : spectrum) bin *= tables.window_norm;
  energies = band_correlation(spectrum, spectrum);
}

DenoiseFeatures::DenoiseFeatures() { static_cast<void>(shared_tables()); }

bool DenoiseFeatures::compute_frame_features() noexcept {
  transform_input_frame(pitch_buffer, 0, spectrum, band_energy, fft_, window_scratch_);

  last_pitch = search_pitch(pitch_buffer, last_pitch, pitch_scratch_);
  transform_input_frame(pitch_buffer, last_pitch.period, pitch_spectrum, pitch_band_energy, fft_, window_scratch_);

  pitch_correlation = band_correlation(spectrum, pitch_spectrum);
  for (std::size_t b = 0; b < kBandCount; ++b) {
    pitch_correlation[b] /= std::sqrt(0.001f + band_energy[b] * pitch_band_energy[b]);
  }
  const BandValues pitch_dct = band_dct(pitch_correlation);
  std::copy_n(pitch_dct.begin(), kDeltaCoefficients, features.begin() + 34);
  features[34] -= 1.3f;
  features[35] -= 0.9f;
  features[40] = 0.01f * (static_cast<float>(last_pitch.period) - 300.0f);

  float total_energy = 0.0f;
  const BandValues log_energy = floored_log_energy(band_energy, total_energy);
  if (total_energy < kSilenceEnergy) {
    // Also wipes the pitch features written above; the spectrum and band energies stay valid for
    // synthesis.
    features.fill(0.0f);
    return true;
  }
  compute_cepstral_features(log_energy);
  return false;
}

void DenoiseFeatures::compute_cepstral_features(const BandValues& log_energy) noexcept {
  const BandValues cepstrum = band_dct(log_energy);
  std::copy(cepstrum.begin(), cepstrum.end(), features.begin());
  features[0] -= 12.0f;
  features[1] -= 4.0f;

  // The unsmoothed row is saved before the loop below overwrites the first six features with
  // three-row sums, because later frames need it.
  BandValues& c0 = cepstral_memory[cepstral_index];
  std::copy_n(features.begin(), kBandCount, c0.begin());
  const BandValues& c1 = cepstral_memory[(cepstral_index + kCepstralMemory - 1) % kCepstralMemory];
  const BandValues& c2 = cepstral_memory[(cepstral_index + kCepstralMemory - 2) % kCepstralMemory];
  for (std::size_t i = 0; i < kDeltaCoefficients; ++i) {
    features[i] = c0[i] + c1[i] + c2[i];
    features[kBandCount + i] = c0[i] - c2[i];
    features[kBandCount + kDeltaCoefficients + i] = c0[i] - 2.0f * c1[i] + c2[i];
  }
  cepstral_index = (cepstral_index + 1) % kCepstralMemory;

  // How far the spectrum is from the nearest of the last eight frames,
  // summed: stationary noise scores low, speech high.
  float variability = 0.0f;
  for (std::size_t i = 0; i < kCepstralMemory; ++i) {
    float nearest = 1e15f;
    for (std::size_t j = 0; j < kCepstralMemory; ++j) {
      // A row's distance to itself is 0 and would win. Unwritten rows are zeros and match each
      // other, so after the first frame the sum is just that row's squared length.
      if (j != i) nearest = std::min(nearest, squared_distance(cepstral_memory[i], cepstral_memory[j]));
    }
    variability += nearest;
  }
  features[41] = variability * 0.125f - 2.1f;
}

void DenoiseFeatures::pitch_filter(const BandValues& gains) noexcept {
  BandValues ratio;
  for (std::size_t b = 0; b < kBandCount; ++b) {
    const float corr = pitch_correlation[b];
    const float g = gains[b];
    // Correlation 0.5 at gain 0.8 gives 0.25 * 0.36 / 0.481 = 0.187, and the root below makes it
    // 0.43. At gain 1 this fraction is 0.
    float r = corr > g ? 1.0f : corr * corr * (1.0f - g * g) / (0.001f + g * g * (1.0f - corr * corr));
    r = std::sqrt(std::min(1.0f, std::max(0.0f, r)));
    ratio[b] = r * std::sqrt(band_energy[b] / (pitch_band_energy[b] + 1e-8f));
  }
  std::array<float, kFreqSize> bin_gain;
  interpolate_band_gains(ratio, bin_gain);
  for (std::size_t k = 0; k < kFreqSize; ++k) spectrum[k] += bin_gain[k] * pitch_spectrum[k];

  // Mixing changed the band energies, so they are measured again and scaled back to those of the
  // analysis.
  const BandValues filtered_energy = band_correlation(spectrum, spectrum);
  BandValues norm;
  for (std::size_t b = 0; b < kBandCount; ++b) norm[b] = std::sqrt(band_energy[b] / (filtered_energy[b] + 1e-8f));
  interpolate_band_gains(norm, bin_gain);
  for (std::size_t k = 0; k < kFreqSize; ++k) spectrum[k] *= bin_gain[k];
}

}  // namespace orvena::rnnoise
