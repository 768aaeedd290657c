// Evaluation of the denoiser's two layer kinds on 8-bit weights. Both run on
// the audio thread: no allocation, working buffers on the stack (at most
// kMaxLayerWidth units per gate), each weight converted to f32 when read.
#pragma once

#include <span>

#include "rnnoise/rnn_weights.h"

namespace orvena::rnnoise {

// out[i] = act((bias[i] + sum_j w[j][i] in[j]) / 256) for the layer's n_out
// outputs. `in` holds n_in values, `out` room for n_out.
void eval_dense_layer(const DenseLayer& layer, std::span<float> out, std::span<const float> in) noexcept;

// One GRU step: replaces `state` (n_out values) from itself and `in` (n_in
// values). Every gate reads the previous state.
void eval_gru_layer(const GruLayer& layer, std::span<float> state, std::span<const float> in) noexcept;

}  // namespace orvena::rnnoise
