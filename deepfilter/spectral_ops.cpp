/*
 * Changes spectra in place, with channel c starting at bin c × freq_bins. The mask scales whole
 * bands, the deep filter replaces the low bins by a weighted sum over several frames, the
 * post-filter rescales each bin by its enhanced/noisy ratio, and the two attenuation steps blend
 * the noisy signal back in. No state is kept between calls.
 */
#include "deepfilter/spectral_ops.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace orvena::deepfilter {

void apply_erb_mask(std::span<Complex> spectrum, std::size_t channels, std::size_t freq_bins,
                    std::span<const float> gains, std::size_t nb_erb,
                    std::span<const std::size_t> erb_widths) noexcept {
  const std::size_t rows = nb_erb == 0 ? 0 : gains.size() / nb_erb;
  const std::size_t bands = std::min(nb_erb, erb_widths.size());
  for (std::size_t c = 0; c < channels; ++c) {
    // With 2 channels and nb_erb = 32, 64 gains let channel 1 start at gain 32, while 32 gains are
    // shared by both. At least one full row is required.
    const std::span<const float> row = gains.subspan(rows >= channels ? c * nb_erb : 0, nb_erb);
    Complex* bins = spectrum.data() + c * freq_bins;
    // Widths 1, 2, 3 put the bands at bins 0, 1–2 and 3–5; bins past the last band keep their
    // values.
    std::size_t offset = 0;
    for (std::size_t b = 0; b < bands; ++b) {
      const std::size_t width = erb_widths[b];
      for (std::size_t k = 0; k < width; ++k) bins[offset + k] *= row[b];
      offset += width;
    }
  }
}

Status apply_deep_filter(const SpectrumQueue& spectra, std::span<const Complex> coefs, std::size_t nb_df,
                         std::size_t df_order, std::size_t freq_bins, std::span<Complex> out) noexcept {
  const std::size_t channels = freq_bins == 0 ? 0 : out.size() / freq_bins;
  if (coefs.size() != channels * nb_df * df_order) {
    return Error("deep-filter coefficients of " + std::to_string(coefs.size()) + " values do not fit [" +
                 std::to_string(channels) + ", " + std::to_string(nb_df) + ", " + std::to_string(df_order) + "]");
  }
  for (std::size_t c = 0; c < channels; ++c) {
    // The taps are added up in `out`, so its low bins must start at zero.
    std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(c * freq_bins), nb_df, Complex{});
  }
  // While the queue holds fewer than df_order entries, the missing taps add nothing.
  const std::size_t taps = std::min(df_order, spectra.size());
  for (std::size_t k = 0; k < taps; ++k) {
    const std::span<const Complex> entry = spectra.at(k);
    for (std::size_t c = 0; c < channels; ++c) {
      const Complex* x = entry.data() + c * freq_bins;
      // Tap k of successive bins lies df_order apart: with df_order = 5, tap 2 of bin 3 is
      // coefficient 17.
      const Complex* w = coefs.data() + c * nb_df * df_order + k;
      Complex* y = out.data() + c * freq_bins;
      for (std::size_t f = 0; f < nb_df; ++f) {
        // Written out: std::complex's operator* checks for NaN/inf operands,
        // which costs more than the product itself here.
        const Complex a = x[f];
        const Complex b = w[f * df_order];
        y[f] += Complex(a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real());
      }
    }
  }
  return {};
}

void post_filter(std::span<const Complex> noisy, std::span<Complex> enh, float beta) noexcept {
  const std::size_t groups = std::min(noisy.size(), enh.size()) / 4;
  const float half_pi = std::numbers::pi_v<float> * 0.5f;
  for (std::size_t i = 0; i < groups * 4; ++i) {
    float g = std::hypot(enh[i].real(), enh[i].imag()) / (std::hypot(noisy[i].real(), noisy[i].imag()) + 1e-12f);
    if (std::isnan(g)) {
      g = 1.0f;
    } else {
      // The lower bound keeps g and g_sin above zero, as both are divisors below.
      g = std::max(std::min(g, 1.0f), 1e-12f);
    }
    const float g_sin = std::sin(g * half_pi) * g;
    const float ratio = g / g_sin;
    // g = 1 gives a factor of 1; g = 0.5 with beta = 0.02 gives ratio² = 2 and 1.02 / 1.04 ≈
    // 0.981.
    const float pf = ((1.0f + beta) * g) / (1.0f + beta * ratio * ratio) / g;
    enh[i] *= pf;
  }
}

void atten_mix_scale(std::span<Complex> enh, float f) noexcept {
  for (Complex& z : enh) z *= 1.0f - f;
}

// Runs after atten_mix_scale, or the noisy share would be scaled too. `noisy` must be at least as
// long as `enh`.
void atten_mix_add(std::span<Complex> enh, std::span<const Complex> noisy, float f) noexcept {
  for (std::size_t i = 0; i < enh.size(); ++i) enh[i] += noisy[i] * f;
}

}  // namespace orvena::deepfilter
