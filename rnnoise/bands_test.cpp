/*
 * Checks the shared tables and the three band operations against values that can be worked out by
 * hand. Single bins and single bands show how the triangles share weight, and the DCT is tested
 * through two properties of an orthonormal transform: a constant lands in the first coefficient
 * alone, and the total energy is kept.
 */
#include "rnnoise/bands.h"

#include <gtest/gtest.h>

#include <cmath>

namespace orvena::rnnoise {
namespace {

TEST(SharedTables, WindowIsPowerComplementaryAndNormalised) {
  const SharedTables& t = shared_tables();
  EXPECT_EQ(&t, &shared_tables());
  for (std::size_t i = 0; i < FRAME_SIZE; ++i) {
    EXPECT_EQ(t.window[i], t.window[kWindowSize - 1 - i]);
    EXPECT_NEAR(t.window[i] * t.window[i] + t.window[i + FRAME_SIZE] * t.window[i + FRAME_SIZE], 1.0f, 1e-6f);
  }
  // The window splits into 480 pairs whose squares each add up to 1, so the total is 480.
  EXPECT_NEAR(t.window_norm, 1.0f / 480.0f, 1e-9f);
  EXPECT_FLOAT_EQ(t.dct[0], static_cast<float>(std::sqrt(0.5)));
  // Row 1, column 1 is the cosine of (1 + 0.5) x 1 x pi / 22.
  EXPECT_FLOAT_EQ(t.dct[1 * kBandCount + 1], static_cast<float>(std::cos(1.5 * M_PI / 22)));
}

TEST(BandCorrelation, OuterBandsCountTwice) {
  Spectrum unit{};
  // Bin 0 is the peak of band 0, so its whole product of 1 stays there and is then doubled.
  unit[0] = 1.0f;
  BandValues expected{};
  expected[0] = 2.0f;
  EXPECT_EQ(band_correlation(unit, unit), expected);

  // A bin halfway between two band peaks is shared equally; bins above 20 kHz
  // belong to no band.
  Spectrum a{}, b{};
  // The product for this bin is 3 x 1 + 2 x 0.5 = 4, and each of the two bands gets half of it.
  a[6] = {3.0f, 2.0f};
  b[6] = {1.0f, 0.5f};
  a[450] = b[450] = 100.0f;
  const BandValues bands = band_correlation(a, b);
  EXPECT_FLOAT_EQ(bands[1], 2.0f);  // band 1 starts at bin 4: (1 - 2/4) x 4
  EXPECT_FLOAT_EQ(bands[2], 2.0f);
  EXPECT_EQ(bands[0] + bands[3] + bands[21], 0.0f);
}

TEST(InterpolateBandGains, OnesCoverBandsAndNothingAbove20kHz) {
  BandValues ones;
  ones.fill(1.0f);
  std::array<float, kFreqSize> bins;
  // The filler is a value the function should not produce here, so a bin it left unwritten would
  // show up.
  bins.fill(-1.0f);
  interpolate_band_gains(ones, bins);
  for (std::size_t k = 0; k < kFreqSize; ++k) EXPECT_EQ(bins[k], k < 400 ? 1.0f : 0.0f) << "bin " << k;

  BandValues ramp{};
  ramp[13] = 4.0f;  // band 13 peaks at bin 80, band 14 at bin 96
  interpolate_band_gains(ramp, bins);
  EXPECT_EQ(bins[80], 4.0f);
  // Bin 88 is 8 of 16 bins past the peak at 80, so half of 4 remains. Bin 72 lies halfway up the
  // rising side, between bins 64 and 80.
  EXPECT_EQ(bins[88], 2.0f);
  EXPECT_EQ(bins[96], 0.0f);
  EXPECT_EQ(bins[72], 2.0f);
}

TEST(BandDct, IsOrthonormal) {
  BandValues constant;
  constant.fill(0.5f);
  const BandValues dc = band_dct(constant);
  // The sum is 22 x 0.5 x sqrt(0.5), and scaling it by sqrt(2 / 22) gives 0.5 x sqrt(22), about
  // 2.345.
  EXPECT_NEAR(dc[0], 0.5 * std::sqrt(22.0), 1e-5);
  for (std::size_t k = 1; k < kBandCount; ++k) EXPECT_NEAR(dc[k], 0.0f, 1e-5f) << k;

  BandValues x;
  for (std::size_t n = 0; n < kBandCount; ++n) x[n] = std::sin(0.7f * static_cast<float>(n)) + 0.1f * n;
  const BandValues y = band_dct(x);
  double ex = 0.0, ey = 0.0;
  for (std::size_t n = 0; n < kBandCount; ++n) {
    ex += x[n] * x[n];
    ey += y[n] * y[n];
  }
  // The tolerance is relative to the input's energy, as float rounding grows with the size of the
  // sums.
  EXPECT_NEAR(ey, ex, 1e-4 * ex);
}

}  // namespace
}  // namespace orvena::rnnoise
