/*
 * Runs the spectral operations on small spectra whose results can be worked out by hand. Most
 * comparisons are exact, while the post-filter, which goes through sine and division, is compared
 * within a tolerance.
 */
#include "deepfilter/spectral_ops.h"

#include <cmath>

#include <gtest/gtest.h>

namespace orvena::deepfilter {
namespace {

TEST(ApplyErbMask, OneGainPerBandAndRowsPerChannel) {
  const std::vector<std::size_t> widths{1, 2, 3};
  std::vector<Complex> spectrum(2 * 6, Complex(1.0f, -1.0f));
  // The second row is ten times the first, so a channel that takes the wrong row is easy to tell.
  const std::vector<float> two_rows{1, 2, 3, 10, 20, 30};
  apply_erb_mask(spectrum, 2, 6, two_rows, 3, widths);
  const float expected[] = {1, 2, 2, 3, 3, 3, 10, 20, 20, 30, 30, 30};
  for (std::size_t i = 0; i < spectrum.size(); ++i) EXPECT_EQ(spectrum[i], Complex(expected[i], -expected[i])) << i;

  std::vector<Complex> shared(2 * 6, Complex(1.0f, 1.0f));
  const std::vector<float> one_row{0.5f, 0.25f, 0.0f};
  apply_erb_mask(shared, 2, 6, one_row, 3, widths);
  EXPECT_EQ(shared[1], Complex(0.25f, 0.25f));
  // Index 7 is bin 1 of channel 1, which lies in the second band and gets 0.25 from the shared
  // row.
  EXPECT_EQ(shared[7], Complex(0.25f, 0.25f));
  EXPECT_EQ(shared[11], Complex(0.0f, 0.0f));
}

TEST(ApplyDeepFilter, SumsTheOldestFramesTimesTheirTaps) {
  const std::size_t bins = 5;
  const std::size_t nb_df = 3;
  const std::size_t order = 2;
  SpectrumQueue queue(3, bins);
  std::vector<Complex> frame(bins);
  for (int t = 0; t < 3; ++t) {
    // The real part tells the frame and the imaginary part the bin. Three frames are queued for
    // two taps, so the newest, with real part 3, must stay out of the sum.
    for (std::size_t f = 0; f < bins; ++f) frame[f] = Complex(static_cast<float>(t + 1), static_cast<float>(f));
    queue.push_rt(frame);
  }
  std::vector<Complex> coefs(nb_df * order);
  for (std::size_t f = 0; f < nb_df; ++f) {
    coefs[f * order + 0] = Complex(0.0f, 1.0f);  // oldest frame times i
    coefs[f * order + 1] = Complex(2.0f, 0.0f);  // next one times 2
  }
  // The 9s show that the low bins are replaced rather than added to.
  std::vector<Complex> out(bins, Complex(9.0f, 9.0f));
  ASSERT_TRUE(apply_deep_filter(queue, coefs, nb_df, order, bins, out));
  for (std::size_t f = 0; f < nb_df; ++f) {
    const Complex oldest(1.0f, static_cast<float>(f));
    const Complex next(2.0f, static_cast<float>(f));
    // For f = 1: (1 + i) × i + (2 + i) × 2 = (−1 + i) + (4 + 2i) = 3 + 3i.
    EXPECT_EQ(out[f], oldest * Complex(0.0f, 1.0f) + next * 2.0f) << f;
  }
  EXPECT_EQ(out[3], Complex(9.0f, 9.0f));  // above nb_df: untouched
  // Five coefficients instead of 3 × 2 = 6 must be refused.
  EXPECT_FALSE(apply_deep_filter(queue, std::span(coefs).first(5), nb_df, order, bins, out));
}

TEST(PostFilter, LeavesTheTrailingPartialGroupAlone) {
  // 481 = 120 × 4 + 1, so bin 479 ends the last full group and bin 480 is left over.
  std::vector<Complex> noisy(481, Complex(1.0f, 0.0f));
  std::vector<Complex> enh(481, Complex(0.5f, 0.0f));
  post_filter(noisy, enh, 0.02f);
  EXPECT_EQ(enh[480], Complex(0.5f, 0.0f));
  // g = 0.5: pf = (1.02 g) / (1 + 0.02 (g / (sin(g π/2) g))²) / g.
  const float g_sin = std::sin(0.5f * 3.14159265f * 0.5f) * 0.5f;
  const float pf = (1.02f * 0.5f) / (1.0f + 0.02f * std::pow(0.5f / g_sin, 2.0f)) / 0.5f;
  EXPECT_NEAR(enh[0].real(), 0.5f * pf, 1e-6f);
  EXPECT_NEAR(enh[479].real(), 0.5f * pf, 1e-6f);

  std::vector<Complex> silent(4);
  std::vector<Complex> zero(4);
  post_filter(silent, zero, 0.02f);  // 0/0 ratios stay finite
  for (const Complex& z : zero) EXPECT_EQ(z, Complex(0.0f, 0.0f));
}

TEST(AttenMix, BlendsEnhancedAndNoisy) {
  std::vector<Complex> enh{Complex(1.0f, 2.0f), Complex(0.0f, 0.0f)};
  const std::vector<Complex> noisy{Complex(3.0f, 0.0f), Complex(1.0f, -1.0f)};
  atten_mix_scale(enh, 0.25f);
  atten_mix_add(enh, noisy, 0.25f);
  // 1 × 0.75 + 3 × 0.25 = 1.5; these fractions are exact in binary, which allows EXPECT_EQ.
  EXPECT_EQ(enh[0], Complex(0.75f + 0.75f, 1.5f));
  EXPECT_EQ(enh[1], Complex(0.25f, -0.25f));
}

}  // namespace
}  // namespace orvena::deepfilter
