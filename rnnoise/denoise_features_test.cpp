#include "rnnoise/denoise_features.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <iterator>
#include <numbers>
#include <optional>
#include <random>

#include "rnnoise/bands.h"
#include "rnnoise/testing/reference_signals.h"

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

// Features from rnnoise/testing/analysis_reference.py, which works them out
// from their formulas in double precision, over frames 480 samples apart.
// - Voiced frames, the third replaced by digital silence: after the second
//   they pin the band layout, the cepstrum with its offsets (-12, -4), the
//   smoothed cepstrum and both deltas over three rows, the pitch correlations
//   with theirs (-1.3, -0.9), the period feature and the variability over the
//   memory; after the fourth, that the silent frame left the cepstral memory
//   alone (its rows are the first, second and fourth frames').
// - A low tone in faint hiss: its band energies fall faster than the floors
//   of the log energies allow, and some sit near the 0.01 added before the
//   logarithm. A pure tone leaves its pitch to near ties, so only the
//   features that do not depend on the pitch are compared.
TEST(DenoiseFeatures, MatchesTheReferenceFeatures) {
  using Features = std::array<float, kFeatureCount>;
  struct Frame {
    bool silent;
    std::size_t cepstral_index;
    std::optional<Features> features;
  };
  struct Sequence {
    const char* name;
    std::vector<float> signal;
    std::optional<std::size_t> silenced_frame;
    std::optional<std::size_t> period;  // every sound frame's; none: the pitch is not compared
    std::vector<Frame> frames;
  };
  const std::size_t n = kPitchBufferSize + 3 * FRAME_SIZE;
  std::vector<float> hum = testing::tone(n, 100.0, 1000.0);
  const std::vector<float> hiss = testing::noise(n, 1, 5);
  for (std::size_t i = 0; i < n; ++i) hum[i] += hiss[i];
  const Sequence sequences[] = {
      {"voiced, the third frame silent",
       testing::voiced(n, 200, 1500, 3),
       2,
       200,
       {{false, 1, std::nullopt},
        {false, 2,
         Features{22.189922f,  -9.129085f, -2.256627f, -2.585568f, 0.346216f,  0.722302f,  0.094059f,
                  -0.152084f,  -0.340611f, -0.092216f, -0.011148f, 0.058869f,  -0.039397f, 0.076046f,
                  0.029302f,   0.016752f,  -0.073707f, -0.091225f, -0.089856f, -0.021098f, 0.126040f,
                  -0.044938f,  11.119667f, -4.472738f, -1.128210f, -1.365683f, 0.160449f,  0.351108f,
                  -11.020842f, 4.839956f,  1.128625f,  1.074088f,  -0.211085f, -0.391281f, 1.712674f,
                  -0.165337f,  -0.984450f, -0.206638f, -0.124672f, -0.054037f, -1.000000f, -2.017223f}},
        {true, 2, std::nullopt},
        {false, 3,
         Features{33.239458f,  -13.885603f, -3.559776f, -4.014846f, 0.337113f,  0.857775f,  0.136056f,
                  -0.260467f,  -0.338231f,  -0.235586f, -0.180560f, 0.010140f,  -0.249436f, -0.032149f,
                  0.037776f,   -0.221687f,  -0.023585f, -0.034960f, -0.143030f, 0.082771f,  -0.033203f,
                  0.067028f,   -0.020718f,  -0.100171f, -0.174732f, -0.209392f, -0.194871f, -0.235721f,
                  -0.119543f,  -0.467389f,  -0.175147f, 0.082203f,  -0.144234f, -0.195548f, 1.880722f,
                  0.147359f,   -0.859089f,  -0.087730f, 0.009337f,  -0.119915f, -1.000000f, -1.963419f}}}},
      {"low tone in faint hiss",
       hum,
       std::nullopt,
       std::nullopt,
       {{false, 1,
         Features{-12.373754f, 2.822400f,  6.225679f,  3.878460f,  2.507731f,  0.818494f,  0.074012f,
                  -0.296581f,  -0.271345f, -0.073690f, 0.039326f,  0.071285f,  -0.022751f, -0.100322f,
                  -0.197036f,  -0.149866f, -0.143465f, -0.060443f, -0.035392f, -0.034696f, -0.013172f,
                  -0.024437f,  -12.373754f, 2.822400f, 6.225679f,  3.878460f,  2.507731f,  0.818494f,
                  -12.373754f, 2.822400f,  6.225679f,  3.878460f,  2.507731f,  0.818494f,  -0.354673f,
                  -0.394053f,  0.829120f,  0.805705f,  0.457125f,  0.539237f,  1.800000f,  25.664295f}}}},
  };
  for (const Sequence& sequence : sequences) {
    SCOPED_TRACE(sequence.name);
    DenoiseFeatures f;
    for (std::size_t frame = 0; frame < sequence.frames.size(); ++frame) {
      SCOPED_TRACE(frame);
      const Frame& expected = sequence.frames[frame];
      if (frame == sequence.silenced_frame) {
        f.pitch_buffer.fill(0.0f);
      } else {
        std::copy_n(sequence.signal.begin() + static_cast<std::ptrdiff_t>(frame * FRAME_SIZE), kPitchBufferSize,
                    f.pitch_buffer.begin());
      }
      EXPECT_EQ(f.compute_frame_features(), expected.silent);
      EXPECT_EQ(f.cepstral_index, expected.cepstral_index);
      if (sequence.period && !expected.silent) {
        EXPECT_EQ(f.last_pitch.period, *sequence.period);
      }
      if (!expected.features) continue;
      for (std::size_t i = 0; i < kFeatureCount; ++i) {
        const bool from_pitch = i >= 34 && i <= 40;
        if (from_pitch && !sequence.period) continue;
        EXPECT_NEAR(f.features[i], (*expected.features)[i], 1e-4f) << i;
      }
    }
  }
}

}  // namespace
}  // namespace orvena::rnnoise
