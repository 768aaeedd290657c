// The three DeepFilterNet networks on the ONNX model runtime (nn/): each
// graph loaded, its inputs declared along the symbolic time axis "S",
// analysed, pulsed to one frame per step, optimised and planned, with a fresh
// run state. The ERB decoder gets the channel merge of `mask_reduction`.
#pragma once

#include <memory>

#include "common/error.h"
#include "deepfilter/df_networks.h"
#include "deepfilter/df_runner.h"

namespace orvena::deepfilter {

// A `DfNetworkBuilder`. Every network output must stream with no delay of its
// own (the graphs are causal; the runner's queues absorb the lookahead).
Expected<std::unique_ptr<DfNetworks>> build_nn_networks(const DfParams& params, const IniSection& config_df,
                                                        const IniSection& config_deepfilternet,
                                                        const DfRunSettings& settings);

}  // namespace orvena::deepfilter
