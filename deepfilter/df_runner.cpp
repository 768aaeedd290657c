#include "deepfilter/df_runner.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <string>

#include "common/float_format.h"
#include "common/log.h"
#include "common/realtime_log.h"
#include "deepfilter/df_config.h"
#include "deepfilter/spectral_ops.h"

namespace orvena::deepfilter {
namespace {

std::string format_fixed(float value, int decimals) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, static_cast<double>(value));
  return buffer;
}

void log_new_attenuation(const std::optional<float>& factor, float limit_db) {
  if (!factor) return;
  if (*factor == 1.0f) {
    ORVENA_WARN(kLogTarget, "Attenuation limit too strong. No noise reduction will be performed");
  } else {
    ORVENA_INFO(kLogTarget, "Running with an attenuation limit of " + format_fixed(std::fabs(limit_db), 0) + " dB");
  }
}

// The most frames a filter order or a lookahead may span; the stored model
// uses 5 and 2. Bounds the spectrum queues the runner keeps.
constexpr std::size_t kMaxFrames = 64;

// The sizes the frame processing indexes with; a configuration outside them
// would index before the start of a queue or divide by zero in the ramps.
// The band layout itself is checked by DFState::create.
Status check_sizes(std::size_t channels, std::size_t hop_size, std::size_t nb_erb, std::size_t nb_df,
                   std::size_t freq_bins, std::size_t df_order, std::size_t conv_lookahead, std::size_t lookahead) {
  if (channels == 0) return Error("channel_count must be at least 1");
  if (hop_size == 0) return Error("hop_size must be at least 1");
  if (nb_erb < 2 || nb_df < 2) return Error("nb_erb and nb_df must be at least 2");
  if (nb_df > freq_bins) {
    return Error("nb_df " + std::to_string(nb_df) + " exceeds the " + std::to_string(freq_bins) + " frequency bins");
  }
  if (df_order > kMaxFrames || lookahead > kMaxFrames || conv_lookahead > kMaxFrames) {
    return Error("df_order, conv_lookahead and df_lookahead must be at most " + std::to_string(kMaxFrames) +
                 " frames");
  }
  if (df_order <= lookahead) {
    return Error("df_order " + std::to_string(df_order) + " must exceed the lookahead " + std::to_string(lookahead));
  }
  return {};
}

Expected<float> alpha_of_norm_tau(const IniSection& df, std::size_t sr, std::size_t hop_size) {
  auto tau = read_f32(df, "df", "norm_tau");
  if (!tau) return tau;
  return alpha_from_norm_tau(sr, hop_size, *tau);
}

// `norm_alpha` as given, else derived from `norm_tau`. A smoothing factor
// outside (0, 1) makes the running means diverge (above 1 or below 0) or
// divides the low bins by their own zero magnitude (0, which a very short
// norm_tau rounds to).
Expected<float> read_norm_alpha(const IniSection& df, std::size_t sr, std::size_t hop_size) {
  const bool given = df.get("norm_alpha") != nullptr;
  auto alpha = given ? read_f32(df, "df", "norm_alpha") : alpha_of_norm_tau(df, sr, hop_size);
  if (alpha && !(*alpha > 0.0f && *alpha < 1.0f)) {
    return Error(std::string(given ? "norm_alpha" : "the smoothing factor of norm_tau") +
                 " must lie between 0 and 1 (both excluded), got " + format_shortest(*alpha));
  }
  return alpha;
}

// The model type text, when it is the one this runner runs.
Expected<std::string> check_model_type(const IniDocument& config) {
  auto train = require_section(config, "train");
  if (!train) return std::move(train).error();
  const std::string* model_type = (*train)->get("model");
  if (model_type == nullptr) return Error("Missing key model in section [train] of model config");
  if (*model_type == "deepfilternet2") {
    return Error("DeepFilterNet2 models are deprecated. Please use version v0.3.1 for these models.");
  }
  if (*model_type != "deepfilternet3") return Error("Unsupported model type " + *model_type);
  return *model_type;
}

}  // namespace

Expected<DfRunner> DfRunner::create(DfParams params, const DfRunSettings& settings, const DfNetworkBuilder& build) {
  const IniDocument& config = params.model_config;
  auto dfn = require_section(config, "deepfilternet");
  if (!dfn) return std::move(dfn).error();
  auto df = require_section(config, "df");
  if (!df) return std::move(df).error();
  const IniSection& df_section = **df;
  const IniSection& dfn_section = **dfn;

  // Sizes and rates first: the networks and every buffer are shaped by them,
  // so a configuration whose bands, bins and rates do not fit together is
  // refused before anything is built or run.
  DfRunner runner;
  if (auto status = runner.read_sizes(df_section, dfn_section); !status) return std::move(status).error();
  runner.channel_count_ = settings.channel_count;
  runner.freq_bins_ = runner.fft_size_ / 2 + 1;
  runner.lookahead_ = std::max(runner.conv_lookahead_, runner.df_lookahead_);
  if (auto status = check_sizes(runner.channel_count_, runner.hop_size_, runner.nb_erb_, runner.nb_df_,
                                runner.freq_bins_, runner.df_order_, runner.conv_lookahead_, runner.lookahead_);
      !status) {
    return std::move(status).error();
  }
  if (auto status = runner.add_missing_channel_states(); !status) return std::move(status).error();
  auto alpha = read_norm_alpha(df_section, runner.sr_, runner.hop_size_);
  if (!alpha) return std::move(alpha).error();
  runner.norm_alpha_ = *alpha;

  auto networks = build(params, df_section, dfn_section, settings);
  if (!networks) return std::move(networks).error();
  runner.networks_ = std::move(*networks);

  runner.atten_factor_ = attenuation_factor(settings.attenuation_limit_db);
  log_new_attenuation(runner.atten_factor_, settings.attenuation_limit_db);

  auto model_type = check_model_type(config);
  if (!model_type) return std::move(model_type).error();
  ORVENA_INFO(kLogTarget, "Running with model type " + *model_type + " lookahead " + std::to_string(runner.lookahead_));

  runner.min_lsnr_db_ = settings.min_lsnr_db;
  runner.max_lsnr_erb_db_ = settings.max_lsnr_erb_db;
  runner.max_lsnr_df_db_ = settings.max_lsnr_df_db;
  runner.postfilter_beta_ = settings.postfilter_beta;
  runner.postfilter_enabled_ = settings.postfilter_enabled != 0;
  if (auto status = runner.init(); !status) return std::move(status).error();
  return runner;
}

Status DfRunner::read_sizes(const IniSection& df, const IniSection& dfn) {
  struct Key {
    std::size_t* into;
    const char* name;
    const IniSection* section;  // the only place it is read, or nullptr: [df], else [deepfilternet]
    const char* section_name;
  };
  const Key keys[] = {
      {&sr_, "sr", &df, "df"},
      {&hop_size_, "hop_size", &df, "df"},
      {&fft_size_, "fft_size", &df, "df"},
      {&min_nb_erb_freqs_, "min_nb_erb_freqs", &df, "df"},
      {&nb_erb_, "nb_erb", &df, "df"},
      {&nb_df_, "nb_df", &df, "df"},
      {&df_order_, "df_order", nullptr, nullptr},
      {&conv_lookahead_, "conv_lookahead", &dfn, "deepfilternet"},
      {&df_lookahead_, "df_lookahead", nullptr, nullptr},
  };
  for (const Key& key : keys) {
    auto value = key.section != nullptr ? read_unsigned(*key.section, key.section_name, key.name)
                                        : read_unsigned_with_fallback(df, "df", dfn, "deepfilternet", key.name);
    if (!value) return std::move(value).error();
    *key.into = *value;
  }
  return {};
}

Status DfRunner::add_missing_channel_states() {
  while (channel_states_.size() < channel_count_) {
    auto state = DFState::create(sr_, fft_size_, hop_size_, nb_erb_, min_nb_erb_freqs_);
    if (!state) return std::move(state).error();
    state->init_mean_norm_state();
    state->init_unit_norm_state(nb_df_);
    channel_states_.push_back(std::move(*state));
  }
  return {};
}

Status DfRunner::init() {
  const std::size_t spectrum_size = channel_count_ * freq_bins_;
  mask_spectra_ = SpectrumQueue(df_order_ + conv_lookahead_, spectrum_size);
  filter_spectra_ = SpectrumQueue(std::max(df_order_, lookahead_), spectrum_size);
  if (auto status = add_missing_channel_states(); !status) return status;
  frame_spectrum_.assign(spectrum_size, Complex{});
  complex_features_.assign(channel_count_ * nb_df_, Complex{});
  zero_gains_.assign(channel_count_ * nb_erb_, 0.0f);
  std::ranges::fill(networks_->feat_erb_rt(), 0.0f);
  std::ranges::fill(networks_->feat_spec_rt(), 0.0f);
  return {};
}

void DfRunner::set_atten_lim(float limit_db) {
  atten_factor_ = attenuation_factor(limit_db);
  if (!atten_factor_) return;
  // Called on the pipeline thread (Auto strength changes it most frames).
  if (*atten_factor_ == 1.0f) {
    ORVENA_RT_WARN(kLogTarget, "Attenuation limit too strong. No noise reduction will be performed");
  } else {
    ORVENA_RT_DEBUG(kLogTarget, "Setting attenuation limit to {} dB", log::rt_fixed(std::fabs(limit_db), 1));
  }
}

Expected<float> DfRunner::process(std::span<const float> noisy, std::span<float> enh) noexcept {
  const std::size_t samples = channel_count_ * hop_size_;
  assert(noisy.size() >= samples && enh.size() >= samples && "one hop per channel");

  float peak = 0.0f;
  float energy = 0.0f;
  for (std::size_t i = 0; i < samples; ++i) {
    const float x = noisy[i];
    peak = std::fmax(peak, std::fabs(x));  // fmax keeps the peak when x is NaN
    energy += x * x;
  }
  const bool silent = energy / static_cast<float>(samples) < 1e-7f;
  if (silent && hops_in_flight_ == 0) {
    std::fill_n(enh.begin(), samples, 0.0f);
    return -15.0f;
  }
  // A silent hop right after sound (a microphone muted mid-word) still goes
  // through: the hops before it are in the queues and the overlap memories,
  // and only these calls play them out. Once they have, the signal state
  // starts afresh, so sound from before the silence cannot come out after it.
  hops_in_flight_ = silent ? hops_in_flight_ - 1 : (latency_samples() + hop_size_ - 1) / hop_size_;
  auto lsnr = process_hop(noisy, enh, peak);
  if (hops_in_flight_ == 0) clear_signal_state();
  return lsnr;
}

void DfRunner::clear_signal_state() noexcept {
  for (DFState& state : channel_states_) {
    std::ranges::fill(state.analysis_memory, 0.0f);
    std::ranges::fill(state.synthesis_memory, 0.0f);
  }
  mask_spectra_.clear();
  filter_spectra_.clear();
}

Expected<float> DfRunner::process_hop(std::span<const float> noisy, std::span<float> enh, float peak) noexcept {
  const std::size_t n = channel_count_;
  const std::size_t h = hop_size_;
  const std::size_t samples = n * h;
  if (peak > 0.9999f) ORVENA_RT_WARN(kLogTarget, "Possible clipping detected ({}).", log::rt_fixed(peak, 3));

  for (std::size_t c = 0; c < n; ++c) {
    channel_states_[c].analysis_rt(noisy.subspan(c * h, h),
                                   std::span(frame_spectrum_).subspan(c * freq_bins_, freq_bins_));
  }
  mask_spectra_.push_rt(frame_spectrum_);
  filter_spectra_.push_rt(frame_spectrum_);

  if (atten_factor_ && *atten_factor_ == 1.0f) {
    std::copy_n(noisy.begin(), samples, enh.begin());
    return 35.0f;
  }

  auto stage = process_raw();
  if (!stage) return std::move(stage).error();

  const std::span<const Complex> target = mask_spectra_.at(df_order_ - 1);
  std::ranges::copy(target, frame_spectrum_.begin());
  if (stage->gains) {
    apply_erb_mask(frame_spectrum_, n, freq_bins_, *stage->gains, nb_erb_, channel_states_[0].erb_widths);
    // The masked copy leaves the queue entry noisy. The network's gains for
    // the deep-filtered bins assume the deep filter replaces those bins; the
    // mask-only stage skips the filter, and masking them there cut clean
    // speech below 4.8 kHz by 5-6 dB. They keep the noisy spectrum instead,
    // as an identity filter would give them (measured against running the
    // deep filter in that stage too: better on clean speech, close on hum and
    // noise, and the decoder still skips those hops).
    const bool zero_mask = stage->lsnr < min_lsnr_db_;
    if (!stage->coefs && !zero_mask) {
      for (std::size_t c = 0; c < n; ++c) {
        std::copy_n(target.begin() + static_cast<std::ptrdiff_t>(c * freq_bins_), nb_df_,
                    frame_spectrum_.begin() + static_cast<std::ptrdiff_t>(c * freq_bins_));
      }
    }
  }
  if (stage->coefs) {
    const std::span<const float> values = *stage->coefs;
    const std::span<const Complex> coefs(reinterpret_cast<const Complex*>(values.data()), values.size() / 2);
    if (auto status = apply_deep_filter(filter_spectra_, coefs, nb_df_, df_order_, freq_bins_, frame_spectrum_);
        !status) {
      return std::move(status).error();
    }
  }

  const std::span<const Complex> noisy_reference = filter_spectra_.at(filter_spectra_.size() - lookahead_ - 1);
  const float lsnr = stage->lsnr;
  if (postfilter_enabled_ && !(lsnr < min_lsnr_db_) && !(lsnr > max_lsnr_erb_db_)) {
    post_filter(noisy_reference, frame_spectrum_, postfilter_beta_);
  }
  if (atten_factor_) {
    atten_mix_scale(frame_spectrum_, *atten_factor_);
    atten_mix_add(frame_spectrum_, noisy_reference, *atten_factor_);
  }

  for (std::size_t c = 0; c < n; ++c) {
    channel_states_[c].synthesis_rt(std::span(frame_spectrum_).subspan(c * freq_bins_, freq_bins_),
                                    enh.subspan(c * h, h));
  }
  return lsnr;
}

Expected<StageOutputs> DfRunner::process_raw() noexcept {
  const std::span<float> feat_erb = networks_->feat_erb_rt();
  const std::span<float> feat_spec = networks_->feat_spec_rt();
  const std::size_t channels = std::min(channel_count_, channel_states_.size());
  for (std::size_t c = 0; c < channels; ++c) {
    DFState& state = channel_states_[c];
    const std::span<const Complex> spectrum = std::span(frame_spectrum_).subspan(c * freq_bins_, freq_bins_);
    state.feat_erb(spectrum, norm_alpha_, feat_erb.subspan(c * nb_erb_, nb_erb_));

    Complex* row = complex_features_.data() + c * nb_df_;
    std::copy_n(spectrum.begin(), nb_df_, row);
    const std::size_t normalised = std::min(nb_df_, state.unit_norm_state.size());
    for (std::size_t f = 0; f < normalised; ++f) {
      float& s = state.unit_norm_state[f];
      s = s * norm_alpha_ + std::hypot(row[f].real(), row[f].imag()) * (1.0f - norm_alpha_);
      row[f] /= std::sqrt(s);
    }
    // [channel, frame, bin, re/im] to the encoder's [channel, re/im, frame, bin].
    float* re = feat_spec.data() + c * 2 * nb_df_;
    float* im = re + nb_df_;
    for (std::size_t f = 0; f < nb_df_; ++f) {
      re[f] = row[f].real();
      im[f] = row[f].imag();
    }
  }

  auto lsnr = networks_->run_encoder_rt();
  if (!lsnr) return std::move(lsnr).error();
  StageOutputs out;
  out.lsnr = *lsnr;
  // Both comparisons are strict, so a NaN lsnr counts as inside every range.
  const bool stage1 = !(out.lsnr < min_lsnr_db_) && !(out.lsnr > max_lsnr_erb_db_);
  const bool stage2 = stage1 && !(out.lsnr > max_lsnr_df_db_);
  if (log::enabled(log::Level::Trace, kLogTarget)) {
    char lsnr_text[32];
    if (std::isnan(out.lsnr)) {
      std::snprintf(lsnr_text, sizeof lsnr_text, "%5s", "NaN");
    } else {
      std::snprintf(lsnr_text, sizeof lsnr_text, "%5.1f", static_cast<double>(out.lsnr));
    }
    log::write_rt(log::Level::Trace, kLogTarget, "Enhancing frame with lsnr {} dB. Applying stage 1: {} and stage 2: {}.",
                  std::string_view(lsnr_text), stage1, stage2);
  }

  if (stage1) {
    auto gains = networks_->run_erb_decoder_rt();
    if (!gains) return std::move(gains).error();
    out.gains = *gains;
  } else if (out.lsnr < min_lsnr_db_) {
    out.gains = std::span<const float>(zero_gains_);
  }
  if (!stage2) return out;

  auto coefs = networks_->run_df_decoder_rt();
  if (!coefs) return std::move(coefs).error();
  if (coefs->size() != channel_count_ * nb_df_ * df_order_ * 2) {
    return Error("deep-filter decoder gave " + std::to_string(coefs->size()) + " values, not [" +
                 std::to_string(channel_count_) + ", " + std::to_string(nb_df_) + ", " + std::to_string(df_order_) +
                 ", 2]");
  }
  out.coefs = *coefs;
  return out;
}

}  // namespace orvena::deepfilter
