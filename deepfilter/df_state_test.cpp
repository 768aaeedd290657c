/*
 * Checks the band layout, window, refusals, starting ramps, band features and round trip of
 * DFState against worked-out numbers. The tests of the window, ramps and features start from
 * stored_state, which creates a state and fills both ramps; the others call create or erb_fb with
 * sizes of their own. Each feature test takes a fresh state, because feat_erb moves the running
 * means it reads.
 */
#include "deepfilter/df_state.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace orvena::deepfilter {
namespace {

DFState stored_state() {
  auto state = DFState::create(48000, 960, 480, 32, 2);
  // EXPECT rather than ASSERT, because a fatal assertion returns void and this function returns a
  // DFState. The state is moved out below since its unique_ptr plans rule out a copy.
  EXPECT_TRUE(state);
  state->init_mean_norm_state();
  state->init_unit_norm_state(96);
  return std::move(*state);
}

TEST(ErbFb, StoredConfigurationGivesThePublishedBands) {
  // Bins are 50 Hz wide. After twelve bands at the minimum, 24 bins are given out while the edge
  // is only at 22; the thirteenth edge, 26, clears that debt with a width of 26 - 22 - 2 = 2. The
  // next edge, 31, gives the first 5.
  const std::vector<std::size_t> expected{2,  2,  2,  2,  2,  2,  2,  2,  2,  2,  2,  2,  2,  5,  5,  7,
                                          7,  8,  10, 12, 13, 15, 18, 20, 24, 28, 31, 37, 42, 50, 56, 67};
  const auto widths = erb_fb(48000, 960, 32, 2);
  EXPECT_EQ(widths, expected);
  EXPECT_EQ(std::accumulate(widths.begin(), widths.end(), std::size_t{0}), 481u);
}

TEST(ErbFb, WidthsAlwaysCoverEveryBin) {
  // The sums hold because the last width is the remainder. The third row has bins of about 43.07
  // Hz, the other two 50 Hz.
  for (auto [sr, fft, bands, min] : {std::tuple{48000, 960, 24, 1}, std::tuple{16000, 320, 32, 2},
                                     std::tuple{44100, 1024, 20, 3}}) {
    const auto widths = erb_fb(sr, fft, bands, min);
    ASSERT_EQ(widths.size(), static_cast<std::size_t>(bands));
    EXPECT_EQ(std::accumulate(widths.begin(), widths.end(), std::size_t{0}), static_cast<std::size_t>(fft / 2 + 1));
  }
}

TEST(DFState, WindowAndScale) {
  const DFState state = stored_state();
  ASSERT_EQ(state.window.size(), 960u);
  EXPECT_EQ(state.freq_bins, 481u);
  // Here s = sin(0.5 * (π / 2) / 480) ≈ 0.001636, and sin(s² * π / 2) ≈ 4.2055e-6. The two middle
  // samples miss one by about 1e-11, far below float resolution, so they compare equal to it.
  EXPECT_NEAR(state.window[0], 4.2055e-6f, 1e-9f);
  EXPECT_EQ(state.window[959], state.window[0]);
  EXPECT_EQ(state.window[479], 1.0f);
  EXPECT_EQ(state.window[480], 1.0f);
  for (std::size_t i = 0; i < 480; ++i) {
    EXPECT_EQ(state.window[i], state.window[959 - i]);
    // At this hop, samples half a frame apart land on the same output sample, each windowed twice,
    // so their squares must sum to one.
    const double a = state.window[i];
    const double b = state.window[i + 480];
    EXPECT_NEAR(a * a + b * b, 1.0, 1e-7);
  }
  EXPECT_FLOAT_EQ(state.window_norm, 1.0f / 960.0f);
}

TEST(DFState, RefusesAHopLongerThanHalfTheTransform) {
  EXPECT_TRUE(DFState::create(48000, 960, 480, 32, 2));
  auto refused = DFState::create(48000, 960, 481, 32, 2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "assertion failed: hop_size * 2 <= fft_size");
}

// Bands that do not cover the bins exactly would make the ERB features and
// the mask walk past the spectrum: such layouts, and the sizes and rates that
// lead to them, are refused with a message naming the value.
TEST(DFState, RefusesLayoutsWhoseBandsDoNotFitTheBins) {
  struct Case {
    std::size_t sr, fft_size, hop_size, nb_bands, min_nb_freqs;
    const char* error;  // nullptr: accepted
  };
  // A row reaches its message only by passing the earlier checks in create: 961 comes with hop
  // 480, which equals 961 / 2 in integer division, and fft_size 0 comes with hop 0. Nine bands on
  // 30 points fail because eight bands of 2 bins already take all 16. The hop in the last row
  // would wrap around if it were doubled.
  const Case cases[] = {
      {48000, 960, 480, 241, 2, nullptr},  // 240 bands of 2 bins and a last one of 1
      {48000, 960, 480, 242, 2,
       "the 242 ERB bands of at least 2 bins do not fit the 481 frequency bins of fft_size 960 at sr 48000"},
      {48000, 960, 480, 250, 2,
       "the 250 ERB bands of at least 2 bins do not fit the 481 frequency bins of fft_size 960 at sr 48000"},
      {48000, 960, 480, 481, 1, nullptr},
      {48000, 960, 480, 482, 1, "nb_erb must be from 1 to the 481 frequency bins of fft_size 960, got 482"},
      {48000, 30, 1, 83, 2, "nb_erb must be from 1 to the 16 frequency bins of fft_size 30, got 83"},
      {48000, 30, 1, 9, 2,
       "the 9 ERB bands of at least 2 bins do not fit the 16 frequency bins of fft_size 30 at sr 48000"},
      {48000, 960, 480, 0, 2, "nb_erb must be from 1 to the 481 frequency bins of fft_size 960, got 0"},
      {48000, 960, 480, 32, 0, "min_nb_erb_freqs must be from 1 to the 481 frequency bins of fft_size 960, got 0"},
      {48000, 960, 480, 32, 482,
       "min_nb_erb_freqs must be from 1 to the 481 frequency bins of fft_size 960, got 482"},
      {0, 960, 480, 32, 2, "sr must be at least 1 Hz"},
      {48000, 0, 0, 32, 2, "fft_size must be from 2 to 65536, got 0"},
      {48000, 131072, 480, 32, 2, "fft_size must be from 2 to 65536, got 131072"},
      {48000, 962, 481, 32, 2, nullptr},
      {48000, 961, 480, 32, 2, "fft_size must be even for the real FFT, got 961"},
      {48000, 960, ~std::size_t{0}, 32, 2, "assertion failed: hop_size * 2 <= fft_size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.sr) + " " + std::to_string(c.fft_size) + " " + std::to_string(c.nb_bands));
    auto state = DFState::create(c.sr, c.fft_size, c.hop_size, c.nb_bands, c.min_nb_freqs);
    if (c.error == nullptr) {
      ASSERT_TRUE(state) << state.error().message();
      // An accepted layout must keep both conditions that walking the bands bin by bin relies on.
      EXPECT_EQ(std::accumulate(state->erb_widths.begin(), state->erb_widths.end(), std::size_t{0}),
                state->freq_bins);
      EXPECT_EQ(std::ranges::count(state->erb_widths, std::size_t{0}), 0);
    } else {
      ASSERT_FALSE(state);
      EXPECT_EQ(state.error().message(), c.error);
    }
  }
}

TEST(DFState, NormalisationStatesStartOnTheirRamps) {
  const DFState state = stored_state();
  ASSERT_EQ(state.mean_norm_state.size(), 32u);
  // The first entry subtracts zero and is exact. The second lies one step lower: 30 / 31 for the
  // means, 0.0009 / 95 for the magnitudes.
  EXPECT_EQ(state.mean_norm_state.front(), -60.0f);
  EXPECT_NEAR(state.mean_norm_state[1], -60.967743f, 1e-5f);
  EXPECT_NEAR(state.mean_norm_state.back(), -90.0f, 1e-5f);
  ASSERT_EQ(state.unit_norm_state.size(), 96u);
  EXPECT_EQ(state.unit_norm_state.front(), 0.001f);
  EXPECT_NEAR(state.unit_norm_state[1], 0.00099053f, 1e-8f);
  EXPECT_NEAR(state.unit_norm_state.back(), 0.0001f, 1e-9f);
}

TEST(DFState, FeatErbOfSilence) {
  DFState state = stored_state();
  const std::vector<Complex> spectrum(481);
  std::vector<float> features(32);
  state.feat_erb(spectrum, 0.99f, features);
  // Silence reads 10 * log10(1e-10) = -100 dB, so the mean moves from -60 to 0.99 * -60 + 0.01 *
  // -100 = -60.4 before it is subtracted.
  EXPECT_NEAR(state.mean_norm_state[0], -60.4f, 1e-4f);
  EXPECT_NEAR(features[0], (-100.0f + 60.4f) / 40.0f, 1e-5f);
  EXPECT_NEAR(features[0], -0.99f, 1e-5f);
}

TEST(DFState, FeatErbAveragesThePowerOfEachBand) {
  DFState state = stored_state();
  std::vector<Complex> spectrum(481, Complex(0.0f, 0.0f));
  spectrum[0] = Complex(3.0f, 4.0f);  // band 0 holds bins 0 and 1: mean power 12.5
  std::vector<float> features(32);
  state.feat_erb(spectrum, 0.0f, features);  // alpha 0: the mean is the value itself
  // The stored mean now shows the raw level, with nothing left of its -60 dB start.
  EXPECT_FLOAT_EQ(state.mean_norm_state[0], 10.0f * std::log10(12.5f + 1e-10f));
  EXPECT_FLOAT_EQ(features[0], 0.0f);
}

// Forward transform, window_norm, inverse transform, window and overlap-add
// reproduce the input fft_size − hop_size samples later. With hop = fft / 2 the
// window's squares sum to one; with a shorter hop (three overlapping frames,
// the memory rotation path) each output sample carries the known gain
// (2·hop/fft) · Σ w².
TEST(DFState, AnalysisThenSynthesisReconstructsTheInputDelayed) {
  for (auto [fft, hop] : {std::pair<std::size_t, std::size_t>{960, 480}, std::pair<std::size_t, std::size_t>{960, 320}}) {
    SCOPED_TRACE(hop);
    auto created = DFState::create(48000, fft, hop, 32, 2);
    ASSERT_TRUE(created);
    DFState& state = *created;
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
    std::vector<float> input(hop * 20);
    for (float& x : input) x = uniform(rng);
    std::vector<float> output(input.size());
    std::vector<Complex> spectrum(state.freq_bins);
    for (std::size_t at = 0; at < input.size(); at += hop) {
      state.analysis_rt(std::span(input).subspan(at, hop), spectrum);
      state.synthesis_rt(spectrum, std::span(output).subspan(at, hop));
    }
    const std::size_t delay = fft - hop;
    // The first fft - hop outputs precede the delayed input and come from the zero-filled
    // memories, so the check starts past them.
    for (std::size_t i = fft; i < input.size(); ++i) {
      float gain = 0.0f;
      // k walks the positions this sample takes in the successive frames that contain it. For 960
      // and 320 these are r, r + 320 and r + 640, and the gain is 2 / 3 of the sum of their
      // squares; for 960 and 480 it is about one.
      for (std::size_t k = (i - delay) % hop; k < fft; k += hop) gain += state.window[k] * state.window[k];
      gain *= 2.0f * static_cast<float>(hop) / static_cast<float>(fft);
      ASSERT_NEAR(output[i], gain * input[i - delay], 3e-6f) << i;
    }
  }
}

}  // namespace
}  // namespace orvena::deepfilter
