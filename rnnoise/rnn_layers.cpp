#include "rnnoise/rnn_layers.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdint>

#include "rnnoise/kernels.h"

namespace orvena::rnnoise {
namespace {

constexpr float kWeightScale = 1.0f / 256.0f;

void load_biases(float* acc, std::span<const std::int8_t> biases) noexcept {
  for (std::size_t i = 0; i < biases.size(); ++i) acc[i] = static_cast<float>(biases[i]);
}

}  // namespace

void eval_dense_layer(const DenseLayer& layer, std::span<float> out, std::span<const float> in) noexcept {
  assert(in.size() >= layer.n_in && out.size() >= layer.n_out);
  std::array<float, kMaxLayerWidth> acc;
  load_biases(acc.data(), layer.biases);
  kernels::accumulate_rows(acc.data(), layer.weights.data(), layer.n_out, layer.n_out, in.data(), layer.n_in);
  kernels::activate_scaled(layer.activation, kWeightScale, acc.data(), layer.n_out);
  std::copy_n(acc.begin(), layer.n_out, out.begin());
}

void eval_gru_layer(const GruLayer& layer, std::span<float> state, std::span<const float> in) noexcept {
  const std::size_t n = layer.n_out;
  const std::size_t stride = 3 * n;
  assert(in.size() >= layer.n_in && state.size() >= n);
  // Gate sums side by side as in a stored row: update, reset, candidate.
  std::array<float, 3 * kMaxLayerWidth> acc;
  load_biases(acc.data(), layer.biases);
  kernels::accumulate_rows(acc.data(), layer.input_weights.data(), stride, stride, in.data(), layer.n_in);
  kernels::accumulate_rows(acc.data(), layer.recurrent_weights.data(), stride, 2 * n, state.data(), n);

  // acc now holds the update gate in [0, n) and the reset gate in [n, 2n).
  kernels::activate_scaled(Activation::Sigmoid, kWeightScale, acc.data(), 2 * n);
  std::array<float, kMaxLayerWidth> reset_state;
  for (std::size_t i = 0; i < n; ++i) reset_state[i] = acc[n + i] * state[i];
  // The candidate sees the previous state through the reset gate.
  kernels::accumulate_rows(acc.data() + 2 * n, layer.recurrent_weights.data() + 2 * n, stride, n, reset_state.data(), n);
  float* candidate = acc.data() + 2 * n;
  kernels::activate_scaled(layer.activation, kWeightScale, candidate, n);
  for (std::size_t i = 0; i < n; ++i) state[i] = acc[i] * state[i] + (1.0f - acc[i]) * candidate[i];
}

}  // namespace orvena::rnnoise
