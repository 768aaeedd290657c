/*
 * Compares the decimator and the filterbank with slow double-precision references, then checks
 * properties that need no reference. Inputs are sines and seeded noise, so every run sees the same
 * samples. Because the filterbank subtracts each band's mean over time, a steady signal almost
 * vanishes from its output; the tone and loudness tests therefore change the signal half way and
 * look at the difference between the halves.
 */
#include "engine/voicelock/fbank.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace orvena::voicelock {
namespace {

constexpr double kPi = std::numbers::pi;

std::vector<float> sine(double hz, double rate, double amplitude, size_t length) {
  std::vector<float> samples(length);
  for (size_t i = 0; i < length; ++i) samples[i] = static_cast<float>(amplitude * std::sin(2 * kPi * hz * i / rate));
  return samples;
}

std::vector<float> noise(double sigma, size_t length, unsigned seed) {
  std::mt19937 generator(seed);
  std::normal_distribution<double> normal(0.0, sigma);
  std::vector<float> samples(length);
  for (float& sample : samples) sample = static_cast<float>(normal(generator));
  return samples;
}

// Double-precision references written from the definitions, not from the
// implementation: windowed-sinc decimator and a naive-DFT filterbank.
std::vector<double> reference_decimate(const std::vector<float>& x) {
  std::vector<double> taps(91);
  double sum = 0;
  for (int i = 0; i < 91; ++i) {
    const int d = i - 45;
    const double cutoff = 2 * kPi * 6800.0 / 48000.0;
    // At d = 0 the sinc takes its limit, cutoff / π = 2 × 6800 ÷ 48000.
    double tap = d == 0 ? cutoff / kPi : std::sin(d * cutoff) / (d * kPi);
    tap *= 0.54 - 0.46 * std::cos(2 * kPi * i / 90.0);
    taps[i] = tap;
    sum += tap;
  }
  std::vector<double> out(x.size() / 3);
  for (size_t j = 0; j < out.size(); ++j) {
    for (int l = 0; l < 91; ++l) {
      const long index = static_cast<long>(3 * j) + l - 45;
      // Positions outside the input count as zero. Dividing by the sum of all taps, even where
      // some are left out, means the output drops near the edges just as the decimator's does.
      if (index >= 0 && index < static_cast<long>(x.size())) out[j] += taps[l] / sum * x[index];
    }
  }
  return out;
}

double mel(double hz) { return 1127.0 * std::log(1.0 + hz / 700.0); }

std::vector<std::vector<double>> reference_fbank(const std::vector<float>& x) {
  // Needs at least 400 samples; with fewer the unsigned subtraction would wrap.
  const size_t frames = (x.size() - 400) / 160 + 1;
  const double low = mel(20), step = (mel(8000) - low) / 81;
  std::vector<std::vector<double>> out(frames, std::vector<double>(80));
  for (size_t t = 0; t < frames; ++t) {
    std::vector<double> y(x.begin() + t * 160, x.begin() + t * 160 + 400);
    double mean = 0;
    for (double v : y) mean += v / 400;
    for (double& v : y) v = (v - mean) * 32768;
    std::vector<double> emphasised(400);
    // Pre-emphasis and window in one step. Sample 0 stands in for its own predecessor, and y stays
    // unmodified, so the order of evaluation does not matter here.
    for (int i = 0; i < 400; ++i) emphasised[i] = (y[i] - 0.97 * y[i == 0 ? 0 : i - 1]) * (0.54 - 0.46 * std::cos(2 * kPi * i / 399));
    std::vector<double> power(257);
    for (int k = 0; k < 257; ++k) {
      double re = 0, im = 0;
      // Summing 400 terms with a period of 512 equals a 512-point transform of the zero-padded
      // frame, as the padding adds nothing.
      for (int i = 0; i < 400; ++i) {
        re += emphasised[i] * std::cos(2 * kPi * k * i / 512);
        im -= emphasised[i] * std::sin(2 * kPi * k * i / 512);
      }
      power[k] = re * re + im * im;
    }
    for (int b = 0; b < 80; ++b) {
      const double left = low + b * step, centre = left + step, right = centre + step;
      double energy = 0;
      for (int k = 0; k < 257; ++k) {
        const double m = mel(k * 31.25);
        if (m > left && m < right) energy += (m <= centre ? (m - left) / (centre - left) : (right - m) / (right - centre)) * power[k];
      }
      // The floor is 2^-23, the float epsilon, written out as a double.
      out[t][b] = std::log(std::max(energy, 1.1920928955078125e-07));
    }
  }
  for (int b = 0; b < 80; ++b) {
    double mean = 0;
    for (auto& row : out) mean += row[b] / frames;
    for (auto& row : out) row[b] -= mean;
  }
  return out;
}

TEST(Decimation, MatchesTheReferenceFilter) {
  // 3001 is not a multiple of three: the output count rounds down to 1000, and the noise and tone
  // together exercise the edges as well as the interior blocks.
  std::vector<float> x = noise(0.1, 3001, 7);
  const std::vector<float> tone = sine(440, 48000, 0.5, x.size());
  for (size_t i = 0; i < x.size(); ++i) x[i] += tone[i];
  const std::vector<float> out = resample_48k_to_16k(x);
  const std::vector<double> expected = reference_decimate(x);
  ASSERT_EQ(out.size(), 1000u);
  for (size_t j = 0; j < out.size(); ++j) EXPECT_NEAR(out[j], expected[j], 2e-6) << j;
}

TEST(Decimation, PassesSpeechBandAndStopsAboveTheOutputNyquist) {
  struct Case {
    double hz;
    double min_gain, max_gain;
  };
  // The output rate is 16 kHz, so anything above 8 kHz must be removed before decimation. Let
  // through, 10 kHz would fold to 6 kHz and 20 kHz to 4 kHz, inside the speech band.
  const Case cases[] = {{1000, 0.99, 1.01}, {5000, 0.95, 1.05}, {10000, 0.0, 0.005}, {20000, 0.0, 0.005}};
  for (const Case& c : cases) {
    const std::vector<float> out = resample_48k_to_16k(sine(c.hz, 48000, 1.0, 48000));
    double peak = 0;
    // A hundred outputs are skipped at either end, well beyond the 15 or so where the filter
    // overhangs the signal.
    for (size_t j = 100; j + 100 < out.size(); ++j) peak = std::max(peak, std::abs(double(out[j])));
    EXPECT_GE(peak, c.min_gain) << c.hz;
    EXPECT_LE(peak, c.max_gain) << c.hz;
  }
}

TEST(Decimation, ConstantStaysConstantAwayFromTheEdges) {
  const std::vector<float> out = resample_48k_to_16k(std::vector<float>(3000, 0.25f));
  ASSERT_EQ(out.size(), 1000u);
  // Output 15 is the first with all its taps on the signal, since 3 × 15 - 45 = 0.
  for (size_t j = 15; j + 16 < out.size(); ++j) EXPECT_NEAR(out[j], 0.25f, 1e-6f) << j;
  // Part of the filter falls outside the signal.
  EXPECT_LT(out[0], 0.2f);
  EXPECT_GT(std::abs(out.back() - 0.25f), 0.005f);
}

TEST(Decimation, ShortInputs) {
  // Two samples do not make one output; three do, even though most of the filter then hangs
  // outside.
  EXPECT_TRUE(resample_48k_to_16k(std::vector<float>(2, 1.0f)).empty());
  EXPECT_EQ(resample_48k_to_16k(std::vector<float>(3, 1.0f)).size(), 1u);
  EXPECT_EQ(resample_48k_to_16k(std::vector<float>(72000, 0.0f)).size(), 24000u);
}

TEST(Filterbank, FrameCounts) {
  // The boundaries of a 400-sample frame and a 160-sample shift: 399 is one short of a frame, 559
  // one short of the second, and 560 = 400 + 160 completes it.
  const std::pair<size_t, size_t> cases[] = {{0, 0}, {399, 0}, {400, 1}, {559, 1}, {560, 2}, {24000, 148}};
  for (const auto& [length, frames] : cases) {
    const Features features = fbank_16k(noise(0.1, length, 1));
    EXPECT_EQ(features.frames, frames) << length;
    EXPECT_EQ(features.values.size(), frames * kMelBands) << length;
  }
}

TEST(Filterbank, MatchesTheReferenceForToneAndNoise) {
  std::vector<float> x = noise(0.02, 400 + 160 * 29, 3);
  const std::vector<float> tone = sine(700, 16000, 0.3, x.size());
  // The tone covers only the second half, so it survives the mean subtraction as a step between
  // early and late frames.
  for (size_t i = x.size() / 2; i < x.size(); ++i) x[i] += tone[i];
  const Features features = fbank_16k(x);
  const auto expected = reference_fbank(x);
  ASSERT_EQ(features.frames, expected.size());
  for (size_t t = 0; t < features.frames; ++t) {
    for (size_t b = 0; b < kMelBands; ++b) {
      EXPECT_NEAR(features.values[t * kMelBands + b], expected[t][b], 2e-3) << "frame " << t << " band " << b;
    }
  }
}

TEST(Filterbank, ToneLandsInTheBandAroundItsFrequency) {
  std::vector<float> x = noise(0.001, 16000, 5);
  const std::vector<float> tone = sine(1000, 16000, 0.3, x.size());
  for (size_t i = 8000; i < x.size(); ++i) x[i] += tone[i];
  const Features features = fbank_16k(x);
  // Band b's centre lies on mel point b + 1 of 82 between 20 Hz and 8 kHz.
  size_t nearest_band = 0;
  for (size_t b = 1; b < kMelBands; ++b) {
    // Inverts mel() to get the centre in Hz, so that the expected band is derived here rather than
    // read from the output.
    auto centre_hz = [](size_t band) {
      const double m = mel(20) + (band + 1) * (mel(8000) - mel(20)) / 81;
      return 700 * (std::exp(m / 1127) - 1);
    };
    if (std::abs(centre_hz(b) - 1000) < std::abs(centre_hz(nearest_band) - 1000)) nearest_band = b;
  }
  // 16000 samples make 98 frames, so this is frame 93. It starts at sample 14880, well inside the
  // half with the tone.
  const size_t tone_frame = features.frames - 5;
  const float* row = features.values.data() + tone_frame * kMelBands;
  EXPECT_EQ(std::max_element(row, row + kMelBands) - row, static_cast<long>(nearest_band));
  EXPECT_GT(row[nearest_band], 5.0f);  // far above the quiet half
}

TEST(Filterbank, LouderNoiseRaisesEveryBandByTheSameRatio) {
  // White noise doubling its amplitude half way: after mean normalisation
  // every band steps up by ln 4 between the halves.
  std::vector<float> x = noise(0.01, 400 + 160 * 599, 9);
  for (size_t i = x.size() / 2; i < x.size(); ++i) x[i] *= 2.0f;
  const Features features = fbank_16k(x);
  // 600 frames with the change at sample 48120. Frames 299 and 300 straddle it, and the loops
  // below leave out 298 to 301 so that neither average mixes the two levels.
  const size_t half = features.frames / 2;
  double all_bands = 0;
  for (size_t b = 0; b < kMelBands; ++b) {
    double first = 0, second = 0;
    for (size_t t = 0; t < half - 2; ++t) first += features.values[t * kMelBands + b];
    for (size_t t = half + 2; t < features.frames; ++t) second += features.values[t * kMelBands + b];
    const double step = second / double(features.frames - half - 2) - first / double(half - 2);
    // Doubling the amplitude multiplies power by 4, hence ln 4. One band's average is still noisy,
    // so its tolerance is wide; the mean over 80 bands is held to 0.05.
    EXPECT_NEAR(step, std::log(4.0), 0.45) << "band " << b;
    all_bands += step / kMelBands;
  }
  EXPECT_NEAR(all_bands, std::log(4.0), 0.05);
}

TEST(Filterbank, SilenceAndSingleFramesNormaliseToZero) {
  // 400 samples give one frame and 2000 give eleven. Every frame of silence sits at the energy
  // floor, so only rounding in the mean can leave a remainder.
  for (const size_t length : {size_t{400}, size_t{2000}}) {
    const Features silence = fbank_16k(std::vector<float>(length, 0.0f));
    for (const float value : silence.values) EXPECT_NEAR(value, 0.0f, 1e-5f);
  }
  const Features single = fbank_16k(noise(0.1, 450, 2));
  ASSERT_EQ(single.frames, 1u);
  // Exactly zero, without a tolerance: with one frame, each band's mean is the value it is
  // subtracted from.
  for (const float value : single.values) EXPECT_EQ(value, 0.0f);
}

}  // namespace
}  // namespace orvena::voicelock
