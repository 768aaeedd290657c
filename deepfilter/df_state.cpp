/*
 * Turns one hop of samples at a time into a scaled spectrum and back by overlap-add, and reduces a
 * spectrum to normalised band levels. DFState::create checks the sizes, lays out the bands with
 * erb_fb and sizes the buffers; analysis_rt and synthesis_rt then index those buffers without
 * checks of their own. Both carry memory from one hop to the next, and feat_erb carries its
 * running means, so the hops of a channel must arrive in order.
 */
#include "deepfilter/df_state.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>
#include <string>

#include <kiss_fftr.h>

#include "common/saturating_cast.h"

namespace orvena::deepfilter {

// kissfft keeps its own scratch inside the plan (the `tmpbuf` of kiss_fftr), so
// a plan is per state and the transforms never allocate.
struct DFState::FftPlan {
  kiss_fftr_cfg cfg;
};

// Defined here because FftPlan is an incomplete type in the header. The kissfft block is reached
// through cfg, so it is freed before the struct that points to it.
void DFState::FftPlanDeleter::operator()(FftPlan* plan) const noexcept {
  kiss_fftr_free(plan->cfg);
  delete plan;
}

std::vector<std::size_t> erb_fb(std::size_t sr, std::size_t fft_size, std::size_t nb_bands,
                                std::size_t min_nb_freqs) {
  const float freq_width = static_cast<float>(sr) / static_cast<float>(fft_size);
  const auto nyquist = static_cast<float>(sr / 2);
  // ERB rate of Nyquist. The loop inverts this formula at equal steps, which makes the bands
  // narrow at low frequencies and wide at high ones.
  const float erb_high = 9.265f * std::log1p(nyquist / 228.84552f);
  const float step = erb_high / static_cast<float>(nb_bands);
  const auto min_width = static_cast<std::int32_t>(min_nb_freqs);

  std::vector<std::size_t> widths(nb_bands, 0);
  std::int32_t prev = 0;
  // Bins by which the widths so far run past their ideal edge; later bands pay them back. At 48000
  // Hz, 960 points, 32 bands and a minimum of 2, the first edges round to bins 1 and 2: n = 1
  // gives width 2 and over 1, then n = 2 - 1 - 1 = 0 gives width 2 and over 2.
  std::int32_t over = 0;
  for (std::size_t i = 1; i <= nb_bands; ++i) {
    const float e = static_cast<float>(i) * step;
    const float f = (std::exp(e / 9.265f) - 1.0f) * 228.84552f;
    const auto edge = static_cast<std::int32_t>(round_saturating<std::uint32_t>(f / freq_width));
    const std::int32_t n = edge - prev - over;
    if (n < min_width) {
      over = min_width - n;
      widths[i - 1] = min_nb_freqs;
    } else {
      over = 0;
      widths[i - 1] = static_cast<std::size_t>(n);
    }
    prev = edge;
  }
  std::size_t others = 0;
  for (std::size_t i = 0; i + 1 < nb_bands; ++i) others += widths[i];
  // The edges end at fft_size / 2, but the spectrum has one bin more, so a last width taken from
  // the edges would fall one bin short.
  const std::size_t freq_bins = fft_size / 2 + 1;
  // The last band takes what is left; with settings where the other bands
  // already overrun the bins it would go negative, and keeps zero instead.
  widths[nb_bands - 1] = freq_bins > others ? freq_bins - others : 0;
  return widths;
}

Expected<DFState> DFState::create(std::size_t sr, std::size_t fft_size, std::size_t hop_size,
                                  std::size_t nb_bands, std::size_t min_nb_freqs) {
  // Written so that no product can wrap around: hop_size * 2 <= fft_size.
  if (hop_size > fft_size / 2) return Error("assertion failed: hop_size * 2 <= fft_size");
  if (fft_size % 2 != 0) return Error("fft_size must be even for the real FFT, got " + std::to_string(fft_size));
  if (fft_size == 0 || fft_size > kMaxFftSize) {
    return Error("fft_size must be from 2 to " + std::to_string(kMaxFftSize) + ", got " + std::to_string(fft_size));
  }
  if (sr == 0) return Error("sr must be at least 1 Hz");
  const std::size_t freq_bins = fft_size / 2 + 1;
  if (nb_bands == 0 || nb_bands > freq_bins) {
    return Error("nb_erb must be from 1 to the " + std::to_string(freq_bins) + " frequency bins of fft_size " +
                 std::to_string(fft_size) + ", got " + std::to_string(nb_bands));
  }
  // This bound and the one on nb_bands also keep erb_fb within std::int32_t: over grows by at most
  // min_nb_freqs per band, so it cannot exceed 32769 * 32769, about 1.07e9.
  if (min_nb_freqs == 0 || min_nb_freqs > freq_bins) {
    return Error("min_nb_erb_freqs must be from 1 to the " + std::to_string(freq_bins) +
                 " frequency bins of fft_size " + std::to_string(fft_size) + ", got " + std::to_string(min_nb_freqs));
  }
  // Every band must own at least one bin and together they must cover the
  // spectrum exactly: the ERB features and the mask walk the bands bin by bin.
  std::vector<std::size_t> widths = erb_fb(sr, fft_size, nb_bands, min_nb_freqs);
  // Only the last band can come out empty, when the others use up the bins: 242 bands of at least
  // 2 need 241 * 2 = 482 before it, against 481 bins.
  const bool empty_band = std::ranges::find(widths, std::size_t{0}) != widths.end();
  if (empty_band || std::accumulate(widths.begin(), widths.end(), std::size_t{0}) != freq_bins) {
    return Error("the " + std::to_string(nb_bands) + " ERB bands of at least " + std::to_string(min_nb_freqs) +
                 " bins do not fit the " + std::to_string(freq_bins) + " frequency bins of fft_size " +
                 std::to_string(fft_size) + " at sr " + std::to_string(sr));
  }

  DFState state;
  state.sr = sr;
  state.hop_size = hop_size;
  state.fft_size = fft_size;
  const std::size_t half = fft_size / 2;
  state.freq_bins = freq_bins;

  state.forward_fft_.reset(new FftPlan{kiss_fftr_alloc(static_cast<int>(fft_size), 0, nullptr, nullptr)});
  state.inverse_fft_.reset(new FftPlan{kiss_fftr_alloc(static_cast<int>(fft_size), 1, nullptr, nullptr)});
  // Both plans already belong to state, so this return also releases one that succeeded.
  if (state.forward_fft_->cfg == nullptr || state.inverse_fft_->cfg == nullptr) {
    return Error("could not plan the real FFT of length " + std::to_string(fft_size));
  }
  state.analysis_frame_.assign(fft_size, 0.0f);
  state.synthesis_frame_.assign(fft_size, 0.0f);
  state.analysis_memory.assign(fft_size - hop_size, 0.0f);
  state.synthesis_memory.assign(fft_size - hop_size, 0.0f);
  state.erb_widths = std::move(widths);

  state.window.resize(fft_size);
  const double pi = std::numbers::pi;
  for (std::size_t i = 0; i < fft_size; ++i) {
    // Power-complementary window: the squares of samples half a frame apart sum to one. Squares
    // matter because the window is applied once in analysis and once in synthesis.
    const double s = std::sin((static_cast<double>(i) + 0.5) * (pi / 2.0) / static_cast<double>(half));
    state.window[i] = static_cast<float>(std::sin(s * (s * pi / 2.0)));
  }
  // A kissfft round trip multiplies by fft_size, so the scale 2 * hop_size / fft_size² leaves an
  // overall factor of 2 * hop_size / fft_size. For 960 and 480 the scale is 1 / 960.
  const auto a = static_cast<float>(fft_size * fft_size);
  const auto b = static_cast<float>(2 * hop_size);
  state.window_norm = 1.0f / (a / b);
  return state;
}

void DFState::init_mean_norm_state() {
  const std::size_t n = erb_widths.size();
  mean_norm_state.resize(n);
  const float step = 30.0f / static_cast<float>(n - 1);
  for (std::size_t i = 0; i < n; ++i) mean_norm_state[i] = -60.0f - static_cast<float>(i) * step;
}

void DFState::init_unit_norm_state(std::size_t nb_df) {
  unit_norm_state.resize(nb_df);
  const float step = 0.0009f / static_cast<float>(nb_df - 1);
  for (std::size_t i = 0; i < nb_df; ++i) unit_norm_state[i] = 0.001f - static_cast<float>(i) * step;
}

void DFState::analysis_rt(std::span<const float> input, std::span<Complex> spectrum) noexcept {
  const std::size_t n = fft_size;
  const std::size_t h = hop_size;
  const std::size_t m = analysis_memory.size();
  for (std::size_t i = 0; i < n - h; ++i) analysis_frame_[i] = analysis_memory[i] * window[i];
  for (std::size_t i = 0; i < h; ++i) analysis_frame_[n - h + i] = input[i] * window[n - h + i];
  // The hop limit in create gives m >= h. When they are equal, the copy below replaces the whole
  // memory; otherwise the oldest h samples move to the end, where the copy overwrites them.
  if (m != h) std::rotate(analysis_memory.begin(), analysis_memory.begin() + h, analysis_memory.end());
  std::copy_n(input.begin(), h, analysis_memory.end() - h);

  kiss_fftr(forward_fft_->cfg, analysis_frame_.data(), reinterpret_cast<kiss_fft_cpx*>(spectrum.data()));
  for (std::size_t k = 0; k < freq_bins; ++k) spectrum[k] *= window_norm;
}

void DFState::synthesis_rt(std::span<const Complex> spectrum, std::span<float> output) noexcept {
  const std::size_t n = fft_size;
  const std::size_t h = hop_size;
  const std::size_t s = synthesis_memory.size();
  // kiss_fftri reads only the real parts of bin 0 and bin n/2, which is what the
  // masked spectrum needs: their imaginary parts are routinely non-zero.
  kiss_fftri(inverse_fft_->cfg, reinterpret_cast<const kiss_fft_cpx*>(spectrum.data()), synthesis_frame_.data());
  float* x = synthesis_frame_.data();
  for (std::size_t i = 0; i < n; ++i) x[i] *= window[i];
  for (std::size_t i = 0; i < h; ++i) output[i] = x[i] + synthesis_memory[i];
  if (s != h) {
    // The first h values have just been output. Rotation brings the pending sums to the front and
    // the spent ones to the end. With 960 and 320, memory[0..320) gains x[320..640) and
    // memory[320..640) becomes x[640..960).
    std::rotate(synthesis_memory.begin(), synthesis_memory.begin() + h, synthesis_memory.end());
    const std::size_t split = s - h;
    for (std::size_t i = 0; i < split; ++i) synthesis_memory[i] += x[h + i];
    std::copy(x + s, x + n, synthesis_memory.begin() + split);
  } else {
    std::copy(x + h, x + n, synthesis_memory.begin());
  }
}

void DFState::feat_erb(std::span<const Complex> spectrum, float alpha, std::span<float> output) noexcept {
  std::fill(output.begin(), output.end(), 0.0f);
  const std::size_t bands = std::min(output.size(), erb_widths.size());
  std::size_t bin = 0;
  for (std::size_t b = 0; b < bands; ++b) {
    const std::size_t width = erb_widths[b];
    if (width == 0) continue;
    const float scale = 1.0f / static_cast<float>(width);
    for (std::size_t k = 0; k < width; ++k, ++bin) {
      const float re = spectrum[bin].real();
      const float im = spectrum[bin].imag();
      output[b] += (re * re + im * im) * scale;
    }
  }
  // The small offset keeps the logarithm finite: zero power reads -100 dB, as do outputs beyond
  // the last band.
  for (float& x : output) x = 10.0f * std::log10(x + 1e-10f);
  // The mean is updated before it is subtracted, so the result is alpha * (level - old mean) / 40.
  // Until init_mean_norm_state has run there are no means, and the output stays in dB.
  const std::size_t normalised = std::min(output.size(), mean_norm_state.size());
  for (std::size_t k = 0; k < normalised; ++k) {
    const float m = mean_norm_state[k] * alpha + (1.0f - alpha) * output[k];
    mean_norm_state[k] = m;
    output[k] = (output[k] - m) / 40.0f;
  }
}

}  // namespace orvena::deepfilter
