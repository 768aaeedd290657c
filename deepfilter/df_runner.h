// The streaming DeepFilterNet3 denoiser: one hop (480 samples at 48 kHz) of
// noisy audio in, one hop of enhanced audio out, 1440 samples later. Set-up
// (`create`) loads and prepares the three networks and allocates every
// buffer; `process` then runs on the real-time thread and allocates nothing.
//
//   auto params = DfParams::default_params();
//   auto runner = DfRunner::create(std::move(*params), settings);
//   if (!runner) return runner.error();
//   auto lsnr = runner->process(noisy_hop, enhanced_hop);   // per 10 ms
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/error.h"
#include "deepfilter/df_networks.h"
#include "deepfilter/df_params.h"
#include "deepfilter/df_state.h"
#include "deepfilter/ini_document.h"
#include "deepfilter/spectrum_queue.h"

namespace orvena::deepfilter {

struct DfRunSettings {
  std::size_t channel_count = 1;
  float postfilter_beta = 0.02f;
  float attenuation_limit_db = 100.0f;  // magnitude counts; 100 or more: no limit
  float min_lsnr_db = -10.0f;           // below: all-zero ERB mask
  float max_lsnr_erb_db = 30.0f;        // above: no network stage applies
  float max_lsnr_df_db = 20.0f;         // above: ERB stage only
  std::uint8_t mask_reduction = 2;      // 0 none, 1 maximum, other: mean over channels
  std::uint8_t postfilter_enabled = 0;
};

// Loads and prepares the three networks of `params` (the runtime-backed one
// is `build_nn_networks`). `config_df` and `config_deepfilternet` are the two
// configuration sections the networks read their sizes from.
using DfNetworkBuilder = std::function<Expected<std::unique_ptr<DfNetworks>>(
    const DfParams& params, const IniSection& config_df, const IniSection& config_deepfilternet,
    const DfRunSettings& settings)>;

// The result of the network stage of one hop.
struct StageOutputs {
  float lsnr = 0;
  std::optional<std::span<const float>> gains;  // [rows, nb_erb]
  std::optional<std::span<const float>> coefs;  // [channels, nb_df, df_order, 2]
};

class DfRunner {
 public:
  // With the networks on the ONNX runtime (`build_nn_networks`; this overload
  // lives in the orvena_deepfilter library, beside them).
  static Expected<DfRunner> create(DfParams params, const DfRunSettings& settings);
  // With the networks `build` prepares.
  static Expected<DfRunner> create(DfParams params, const DfRunSettings& settings, const DfNetworkBuilder& build);

  // Queues and feature buffers back to their start state; channel states and
  // network histories are kept. Called by `create`.
  Status init();

  // Attenuation limit in dB (magnitude counts; 100 or more: none). Any time
  // between two hops.
  void set_atten_lim(float limit_db);

  // One hop per channel: `noisy` and `enh` hold channel_count rows of hop_size
  // samples, row after row. Returns the hop's local SNR (dB): −15 for a silent
  // hop (mean square below 1e-7: output zeros, no state change) once the sound
  // before it has played out — the silent hops right after sound are processed
  // like any other, then the signal state starts afresh; 35 when the limit
  // allows no reduction (output = input). Real-time: allocates nothing, except
  // to report a failure or to log a clipped hop (peak above 0.9999).
  Expected<float> process(std::span<const float> noisy, std::span<float> enh) noexcept;
  // The network stage of the hop in `frame_spectrum`.
  Expected<StageOutputs> process_raw() noexcept;

  // Input-to-output delay in samples: the overlap-add adds fft_size − hop_size,
  // and the hop synthesised in a call is the one analysed `lookahead` calls before.
  std::size_t latency_samples() const { return (fft_size_ - hop_size_) + lookahead_ * hop_size_; }

  std::size_t hop_size() const { return hop_size_; }
  std::size_t freq_bins() const { return freq_bins_; }
  std::size_t lookahead() const { return lookahead_; }
  float norm_alpha() const { return norm_alpha_; }
  std::optional<float> atten_factor() const { return atten_factor_; }
  const SpectrumQueue& mask_spectra() const { return mask_spectra_; }
  const SpectrumQueue& filter_spectra() const { return filter_spectra_; }
  const std::vector<DFState>& channel_states() const { return channel_states_; }

 private:
  DfRunner() = default;
  // The configuration's sizes, in the order set-up reads them.
  Status read_sizes(const IniSection& df, const IniSection& dfn);
  Status add_missing_channel_states();
  // `process` past the level test; `peak` is the hop's largest magnitude.
  Expected<float> process_hop(std::span<const float> noisy, std::span<float> enh, float peak) noexcept;
  // Overlap memories and spectrum queues back to zeros (networks and
  // normalisations keep their state).
  void clear_signal_state() noexcept;

  std::unique_ptr<DfNetworks> networks_;
  std::vector<Complex> frame_spectrum_;    // [channels][freq_bins]
  std::vector<Complex> complex_features_;  // [channels][nb_df], before reordering into feat_spec
  std::vector<float> zero_gains_;          // [channels][nb_erb]
  std::vector<DFState> channel_states_;
  SpectrumQueue mask_spectra_;
  SpectrumQueue filter_spectra_;
  std::optional<float> atten_factor_;
  // Calls until the last hop of sound has come out; silent hops are processed
  // while it is not zero.
  std::size_t hops_in_flight_ = 0;

  std::size_t sr_ = 0;
  std::size_t fft_size_ = 0;
  std::size_t hop_size_ = 0;
  std::size_t freq_bins_ = 0;
  std::size_t nb_erb_ = 0;
  std::size_t nb_df_ = 0;
  std::size_t min_nb_erb_freqs_ = 0;
  std::size_t df_order_ = 0;
  std::size_t conv_lookahead_ = 0;
  std::size_t df_lookahead_ = 0;
  std::size_t lookahead_ = 0;
  std::size_t channel_count_ = 0;
  float norm_alpha_ = 0;
  float min_lsnr_db_ = 0;
  float max_lsnr_erb_db_ = 0;
  float max_lsnr_df_db_ = 0;
  float postfilter_beta_ = 0;
  bool postfilter_enabled_ = false;
};

}  // namespace orvena::deepfilter
