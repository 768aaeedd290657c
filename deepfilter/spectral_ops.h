// The per-bin operations of the frame processing, on spectra laid out as
// [channels][bins] complex values (real part first). All run on the real-time
// thread: no allocation.
#pragma once

#include <cstddef>
#include <span>

#include "common/error.h"
#include "deepfilter/df_state.h"
#include "deepfilter/spectrum_queue.h"

namespace orvena::deepfilter {

// Multiplies each ERB band of every channel by its gain (one constant gain per
// band). `gains` holds rows of `nb_erb` values: row c for channel c when there
// are at least as many rows as channels, else the first row for every channel.
void apply_erb_mask(std::span<Complex> spectrum, std::size_t channels, std::size_t freq_bins,
                    std::span<const float> gains, std::size_t nb_erb,
                    std::span<const std::size_t> erb_widths) noexcept;

// Replaces the low `nb_df` bins of every channel of `out` by the deep filter:
// the sum over the queue's oldest `df_order` entries k of entry_k × coef[k].
// `coefs` is [channels][nb_df][df_order] complex values.
Status apply_deep_filter(const SpectrumQueue& spectra, std::span<const Complex> coefs, std::size_t nb_df,
                         std::size_t df_order, std::size_t freq_bins, std::span<Complex> out) noexcept;

// Post-filter on groups of four bins (a trailing partial group is left as is):
// sharpens the enhanced/noisy magnitude ratio with `beta`.
void post_filter(std::span<const Complex> noisy, std::span<Complex> enh, float beta) noexcept;

// The attenuation mix, enh := enh × (1 − f) + noisy × f, in its two steps.
void atten_mix_scale(std::span<Complex> enh, float f) noexcept;
void atten_mix_add(std::span<Complex> enh, std::span<const Complex> noisy, float f) noexcept;

}  // namespace orvena::deepfilter
