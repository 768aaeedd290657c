// The 960-point real transform in both directions against the plain sums,
// on noise at the analysis' scale and on a lone bin at either edge (the
// bins whose handling differs from the others in the split).
#include "rnnoise/real_fft.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace orvena::rnnoise {
namespace {

// Each call seeds its own generator, so a given seed and scale yield the same kWindowSize samples
// on every run.
std::vector<float> noise(unsigned seed, float scale) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-scale, scale);
  std::vector<float> v(kWindowSize);
  for (float& x : v) x = u(rng);
  return v;
}

TEST(RealFft, ForwardMatchesTheDefinition) {
  RealFft fft;
  for (const unsigned seed : {1u, 2u}) {
    const auto x = noise(seed, 32768.0f);
    Spectrum fast, slow;
    fft.forward(std::span<const float, kWindowSize>(x.data(), kWindowSize), fast);
    real_dft_reference(std::span<const float, kWindowSize>(x.data(), kWindowSize), slow);
    // The tolerance follows the largest bin, not each bin's own size: single-precision rounding
    // from the strong bins spreads over all outputs, so a bin near zero could not meet a bound
    // relative to itself.
    float peak = 0.0f;
    for (const auto& v : slow) peak = std::max(peak, std::abs(v));
    for (std::size_t k = 0; k < kFreqSize; ++k) {
      ASSERT_NEAR(fast[k].real(), slow[k].real(), 2e-6f * peak) << "bin " << k;
      ASSERT_NEAR(fast[k].imag(), slow[k].imag(), 2e-6f * peak) << "bin " << k;
    }
  }
}

TEST(RealFft, InverseMatchesTheDefinitionAndIgnoresTheEdgeImaginaryParts) {
  RealFft fft;
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-1000.0f, 1000.0f);
  Spectrum noisy;
  // Bins 0 and 480 get random imaginary parts too, so this case also fails if the inverse lets
  // them through.
  for (auto& v : noisy) v = {u(rng), u(rng)};
  Spectrum edge0{}, edge480{};
  // Bin 0 alone gives 5 at every sample, and bin 480 alone alternates -3, 3, -3; the 7 and 11 must
  // leave no trace.
  edge0[0] = {5.0f, 7.0f};
  edge480[kFreqSize - 1] = {-3.0f, 11.0f};
  for (const Spectrum* in : {&noisy, &edge0, &edge480}) {
    std::vector<float> fast(kWindowSize), slow(kWindowSize);
    fft.inverse(*in, std::span<float, kWindowSize>(fast.data(), kWindowSize));
    inverse_real_dft_reference(*in, std::span<float, kWindowSize>(slow.data(), kWindowSize));
    // Starting at 1 keeps the tolerance from falling below 2e-6 for small outputs.
    float peak = 1.0f;
    for (const float v : slow) peak = std::max(peak, std::fabs(v));
    for (std::size_t n = 0; n < kWindowSize; ++n) ASSERT_NEAR(fast[n], slow[n], 2e-6f * peak) << "sample " << n;
  }
}

TEST(RealFft, ForwardThenInverseGivesTheInputTimes960) {
  RealFft fft;
  const auto x = noise(4, 1.0f);
  Spectrum spectrum;
  std::vector<float> back(kWindowSize);
  fft.forward(std::span<const float, kWindowSize>(x.data(), kWindowSize), spectrum);
  fft.inverse(spectrum, std::span<float, kWindowSize>(back.data(), kWindowSize));
  // Neither direction normalises, so the round trip scales by 960; with inputs within 1, the bound
  // is about a millionth of the largest possible output.
  for (std::size_t n = 0; n < kWindowSize; ++n) ASSERT_NEAR(back[n], 960.0f * x[n], 1e-3f) << n;
}

}  // namespace
}  // namespace orvena::rnnoise
