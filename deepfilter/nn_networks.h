// The three DeepFilterNet networks on the ONNX model runtime (nn/): each
// graph loaded, its inputs declared along the symbolic time axis "S",
// analysed, pulsed to one frame per step, optimised and planned, with a fresh
// run state. The ERB decoder gets the channel merge of `mask_reduction`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/error.h"
#include "deepfilter/df_networks.h"
#include "deepfilter/df_runner.h"
#include "nn/plan.h"

namespace orvena::deepfilter {

// What the networks need from the configuration and the settings.
struct DfNetworkSpec {
  std::size_t channel_count;
  std::size_t nb_erb;
  std::size_t nb_df;
  std::size_t conv_ch;
  std::size_t df_order;
  std::uint8_t mask_reduction;
};

Expected<DfNetworkSpec> read_network_spec(const IniSection& config_df, const IniSection& config_deepfilternet,
                                          const DfRunSettings& settings);

// Each network's plan: pulsed (one frame per step) without `frames`, else
// fixed in shape over `frames` steps at once (a whole take, batched along
// time). Encoder outputs are e0, e1, e2, e3, emb, c0, lsnr; the ERB decoder's
// one output is its mask after the channel merge; the DF decoder's is coefs.
Expected<nn::Plan> build_encoder_plan(const DfParams& params, const DfNetworkSpec& spec,
                                      std::optional<std::int64_t> frames);
Expected<nn::Plan> build_erb_decoder_plan(const DfParams& params, const DfNetworkSpec& spec,
                                          std::optional<std::int64_t> frames);
Expected<nn::Plan> build_df_decoder_plan(const DfParams& params, const DfNetworkSpec& spec,
                                         std::optional<std::int64_t> frames);

// A `DfNetworkBuilder`. Every network output must stream with no delay of its
// own (the graphs are causal; the runner's queues absorb the lookahead).
Expected<std::unique_ptr<DfNetworks>> build_nn_networks(const DfParams& params, const IniSection& config_df,
                                                        const IniSection& config_deepfilternet,
                                                        const DfRunSettings& settings);

}  // namespace orvena::deepfilter
