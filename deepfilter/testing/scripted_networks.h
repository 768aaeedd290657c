// Test double for the three networks: the encoder returns a scripted local
// SNR, the ERB decoder a constant gain, the deep-filter decoder one chosen tap
// of 1 (tap 2 of 5 passes the target frame through; with a shorter filter the
// last tap is the one chosen). Counts every step and can fail the encoder.
// `scripted_network_builder` hands them to DfRunner::create.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <vector>

#include "deepfilter/df_config.h"
#include "deepfilter/df_networks.h"
#include "deepfilter/df_runner.h"

namespace orvena::deepfilter::testing {

class ScriptedNetworks final : public DfNetworks {
 public:
  ScriptedNetworks(std::size_t channels, std::size_t nb_erb, std::size_t nb_df, std::size_t df_order,
                   std::size_t mask_rows)
      : feat_erb_(channels * nb_erb),
        feat_spec_(channels * 2 * nb_df),
        gains_(mask_rows * nb_erb),
        coefs_(channels * nb_df * df_order * 2),
        nb_df_(nb_df),
        df_order_(df_order),
        channels_(channels) {
    set_gain(1.0f);
    if (df_order > 0) set_identity_tap(std::min<std::size_t>(2, df_order - 1));
  }

  void set_gain(float gain) { std::fill(gains_.begin(), gains_.end(), gain); }
  // A tap past the filter order is a mistake in the test that calls it.
  void set_identity_tap(std::size_t tap) {
    if (tap >= df_order_) throw std::out_of_range("identity tap past the filter order");
    std::fill(coefs_.begin(), coefs_.end(), 0.0f);
    for (std::size_t i = 0; i < channels_ * nb_df_; ++i) coefs_[(i * df_order_ + tap) * 2] = 1.0f;
  }

  std::span<float> feat_erb_rt() noexcept override { return feat_erb_; }
  std::span<float> feat_spec_rt() noexcept override { return feat_spec_; }

  Expected<float> run_encoder_rt() noexcept override {
    ++encoder_steps;
    if (fail_encoder) return Error("encoder step failed");
    return lsnr;
  }
  Expected<std::span<const float>> run_erb_decoder_rt() noexcept override {
    ++erb_steps;
    return std::span<const float>(gains_);
  }
  Expected<std::span<const float>> run_df_decoder_rt() noexcept override {
    ++df_steps;
    return std::span<const float>(coefs_);
  }

  float lsnr = 40.0f;
  bool fail_encoder = false;
  int encoder_steps = 0;
  int erb_steps = 0;
  int df_steps = 0;

 private:
  std::vector<float> feat_erb_;
  std::vector<float> feat_spec_;
  std::vector<float> gains_;
  std::vector<float> coefs_;
  std::size_t nb_df_;
  std::size_t df_order_;
  std::size_t channels_;
};

// Builds scripted networks of the sizes the configuration gives (the runner
// has checked them before it builds); `made` points at the last ones built.
inline DfNetworkBuilder scripted_network_builder(ScriptedNetworks*& made) {
  return [&made](const DfParams&, const IniSection& df, const IniSection& dfn,
                 const DfRunSettings& settings) -> Expected<std::unique_ptr<DfNetworks>> {
    const std::size_t rows = settings.mask_reduction == 0 ? settings.channel_count : 1;
    auto nb_erb = read_unsigned(df, "df", "nb_erb");
    auto nb_df = read_unsigned(df, "df", "nb_df");
    auto df_order = read_unsigned_with_fallback(df, "df", dfn, "deepfilternet", "df_order");
    if (!nb_erb || !nb_df || !df_order) return Error("sizes unreadable after the runner's checks");
    auto scripted = std::make_unique<ScriptedNetworks>(settings.channel_count, *nb_erb, *nb_df, *df_order, rows);
    made = scripted.get();
    return std::unique_ptr<DfNetworks>(std::move(scripted));
  };
}

}  // namespace orvena::deepfilter::testing
