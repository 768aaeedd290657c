#include "rnnoise/denoise_features.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>

#include "rnnoise/bands.h"

namespace orvena::rnnoise {
namespace {

TEST(TransformInputFrame, IsTheWindowedDftScaledByTheWindowNorm) {
  std::array<float, kPitchBufferSize> buffer;
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> dist(-1000.0f, 1000.0f);
  for (auto& v : buffer) v = dist(rng);
  RealFft fft;
  std::array<float, kWindowSize> scratch;
  const SharedTables& tables = shared_tables();
  for (const std::size_t delay : {std::size_t{0}, std::size_t{317}, kPitchMaxPeriod}) {
    Spectrum spectrum;
    BandValues energies;
    transform_input_frame(buffer, delay, spectrum, energies, fft, scratch);
    const float* x = buffer.data() + kPitchBufferSize - kWindowSize - delay;
    for (const std::size_t k : {0u, 1u, 57u, 399u, 480u}) {
      std::complex<double> sum = 0.0;
      for (std::size_t n = 0; n < kWindowSize; ++n) {
        sum += static_cast<double>(x[n] * tables.window[n]) *
               std::polar(1.0, -2.0 * std::numbers::pi * double(k * n) / double(kWindowSize));
      }
      sum *= tables.window_norm;
      EXPECT_NEAR(spectrum[k].real(), sum.real(), 1e-3) << "delay " << delay << " bin " << k;
      EXPECT_NEAR(spectrum[k].imag(), sum.imag(), 1e-3) << "delay " << delay << " bin " << k;
    }
    EXPECT_EQ(energies, band_correlation(spectrum, spectrum));
  }
}

TEST(DenoiseFeatures, ZeroInputIsSilentAndLeavesTheCepstralMemory) {
  DenoiseFeatures f;
  f.features.fill(7.0f);
  EXPECT_TRUE(f.compute_frame_features());
  for (const float v : f.features) EXPECT_EQ(v, 0.0f);
  for (const float v : f.band_energy) EXPECT_EQ(v, 0.0f);
  EXPECT_EQ(f.cepstral_index, 0u);
  EXPECT_GE(f.last_pitch.period, kPitchMinPeriod);
}

// A voiced, noisy signal at speech level on the 16-bit scale.
void fill_voiced(DenoiseFeatures& f, std::mt19937& rng) {
  std::normal_distribution<float> noise(0.0f, 300.0f);
  for (std::size_t i = 0; i < kPitchBufferSize; ++i) {
    const float t = static_cast<float>(i % 200);
    f.pitch_buffer[i] = 6000.0f * std::exp(-t / 30.0f) * std::cos(0.15f * t) + noise(rng);
  }
}

TEST(DenoiseFeatures, VoicedFramesFillTheFeaturesAndTheCepstralMemory) {
  DenoiseFeatures f;
  std::mt19937 rng(2);
  for (std::size_t frame = 1; frame <= 10; ++frame) {
    fill_voiced(f, rng);
    ASSERT_FALSE(f.compute_frame_features());
    EXPECT_EQ(f.cepstral_index, frame % kCepstralMemory);
  }
  for (const float v : f.features) EXPECT_TRUE(std::isfinite(v));
  EXPECT_NEAR(static_cast<double>(f.last_pitch.period), 200.0, 1.0);
  EXPECT_FLOAT_EQ(f.features[40], 0.01f * (static_cast<float>(f.last_pitch.period) - 300.0f));
  // The periodic part dominates the low bands, where it correlates with its own past.
  for (std::size_t b = 0; b < 8; ++b) EXPECT_GT(f.pitch_correlation[b], 0.5f) << b;
  // Smoothed cepstrum and deltas come from the last three rows, wrapping round the memory.
  const auto row = [&](std::size_t back) {
    return f.cepstral_memory[(f.cepstral_index + kCepstralMemory - 1 - back) % kCepstralMemory];
  };
  for (std::size_t i = 0; i < kDeltaCoefficients; ++i) {
    EXPECT_EQ(f.features[i], row(0)[i] + row(1)[i] + row(2)[i]);
    EXPECT_EQ(f.features[22 + i], row(0)[i] - row(2)[i]);
    EXPECT_EQ(f.features[28 + i], row(0)[i] - 2.0f * row(1)[i] + row(2)[i]);
  }
  for (std::size_t i = kDeltaCoefficients; i < kBandCount; ++i) EXPECT_EQ(f.features[i], row(0)[i]);
}

TEST(DenoiseFeatures, PitchFilterMixesInThePastAndKeepsTheBandEnergies) {
  DenoiseFeatures f;
  std::mt19937 rng(4);
  fill_voiced(f, rng);
  ASSERT_FALSE(f.compute_frame_features());
  const Spectrum before = f.spectrum;

  // At full gain no band needs help from the pitch-delayed spectrum; the
  // energy normalisation clears the bins above the bands.
  BandValues full;
  full.fill(1.0f);
  f.pitch_filter(full);
  for (std::size_t k = 0; k < 400; ++k) {
    EXPECT_NEAR(std::abs(f.spectrum[k] - before[k]), 0.0f, 1e-5f * std::abs(before[k]) + 1e-6f) << "bin " << k;
  }
  for (std::size_t k = 400; k < kFreqSize; ++k) EXPECT_EQ(f.spectrum[k], std::complex<float>{}) << "bin " << k;

  f.spectrum = before;
  BandValues low;
  for (std::size_t b = 0; b < kBandCount; ++b) low[b] = 0.05f + 0.02f * static_cast<float>(b);
  f.pitch_filter(low);
  double change = 0.0;
  for (std::size_t k = 0; k < kFreqSize; ++k) change += std::norm(f.spectrum[k] - before[k]);
  EXPECT_GT(change, 0.0);
  // Band energies are restored through the same triangles, so only closely.
  const BandValues after = band_correlation(f.spectrum, f.spectrum);
  for (std::size_t b = 0; b < kBandCount; ++b) EXPECT_NEAR(after[b], f.band_energy[b], 0.1f * f.band_energy[b]) << b;
}

}  // namespace
}  // namespace orvena::rnnoise
