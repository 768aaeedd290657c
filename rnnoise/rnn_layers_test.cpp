/*
 * Checks eval_dense_layer and eval_gru_layer against slow versions written straight from the layer
 * formulas. Seeded generators fill weights, biases and inputs, the references compute the expected
 * values one unit at a time, and the results are compared for exact float equality. The order of
 * additions therefore counts: bias first, then inputs by rising index, then for a GRU the
 * recurrent terms. Two further tests use zero weights, where the result can be worked out by hand.
 */
#include "rnnoise/rnn_layers.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace orvena::rnnoise {
namespace {

// Draws as int because the standard does not allow 8-bit types in uniform_int_distribution. The
// range is the full signed byte, -128 included.
std::vector<std::int8_t> random_bytes(std::size_t n, std::mt19937& rng) {
  std::uniform_int_distribution<int> dist(-128, 127);
  std::vector<std::int8_t> out(n);
  for (auto& v : out) v = static_cast<std::int8_t>(dist(rng));
  return out;
}

std::vector<float> random_values(std::size_t n, std::mt19937& rng, float scale) {
  std::uniform_real_distribution<float> dist(-scale, scale);
  std::vector<float> out(n);
  for (auto& v : out) v = dist(rng);
  return out;
}

// The layer as the format describes it, one unit at a time, inputs in order.
std::vector<float> reference_dense(const DenseLayer& l, const std::vector<float>& in) {
  std::vector<float> out(l.n_out);
  for (std::size_t i = 0; i < l.n_out; ++i) {
    float sum = l.biases[i];
    // Input-major indexing: with 19 outputs, the weight from input 2 to output 5 is at 2 * 19 + 5
    // = 43.
    for (std::size_t j = 0; j < l.n_in; ++j) sum += static_cast<float>(l.weights[j * l.n_out + i]) * in[j];
    out[i] = activate(l.activation, sum / 256.0f);
  }
  return out;
}

std::vector<float> reference_gru(const GruLayer& l, const std::vector<float>& h, const std::vector<float>& x) {
  const std::size_t n = l.n_out;
  // Computes one unit's sum before activation. Gate g is 0 for update, 1 for reset and 2 for
  // candidate. A row holds 3n weights, so with n = 13 input 2 reaches unit 4 of the reset gate at
  // 2 * 39 + 13 + 4 = 95.
  const auto gate_sum = [&](std::size_t g, std::size_t i, const std::vector<float>& state) {
    float sum = l.biases[g * n + i];
    for (std::size_t j = 0; j < l.n_in; ++j) sum += static_cast<float>(l.input_weights[j * 3 * n + g * n + i]) * x[j];
    for (std::size_t j = 0; j < n; ++j) sum += static_cast<float>(l.recurrent_weights[j * 3 * n + g * n + i]) * state[j];
    return sum / 256.0f;
  };
  // The reset-scaled state must be complete before any candidate is computed, because each
  // candidate sums over all of rh. Hence the two loops, and a separate out that leaves h intact.
  std::vector<float> z(n), r(n), rh(n), out(n);
  for (std::size_t i = 0; i < n; ++i) {
    z[i] = sigmoid_approx(gate_sum(0, i, h));
    r[i] = sigmoid_approx(gate_sum(1, i, h));
    rh[i] = r[i] * h[i];
  }
  for (std::size_t i = 0; i < n; ++i) {
    const float c = activate(l.activation, gate_sum(2, i, rh));
    // The update gate weighs old against new: z = 1 keeps the old value, z = 0 takes the
    // candidate.
    out[i] = z[i] * h[i] + (1.0f - z[i]) * c;
  }
  return out;
}

TEST(EvalDenseLayer, MatchesTheUnitByUnitDefinition) {
  std::mt19937 rng(7);
  for (const Activation act : {Activation::Tanh, Activation::Sigmoid, Activation::RectifiedLinear}) {
    // 127 is the largest width the parser accepts, and 42x24 is the input layer of the stored
    // table.
    for (const auto& [n_in, n_out] : {std::pair{17, 19}, std::pair{42, 24}, std::pair{127, 127}, std::pair{1, 1}}) {
      const auto weights = random_bytes(std::size_t(n_in) * n_out, rng);
      const auto biases = random_bytes(std::size_t(n_out), rng);
      const DenseLayer layer{std::size_t(n_in), std::size_t(n_out), act, weights, biases};
      const auto in = random_values(std::size_t(n_in), rng, 1.0f);
      // An output left unwritten would keep -99, which none of the three activations can return.
      std::vector<float> out(std::size_t(n_out), -99.0f);
      eval_dense_layer(layer, out, in);
      EXPECT_EQ(out, reference_dense(layer, in)) << n_in << "x" << n_out;
    }
  }
}

TEST(EvalDenseLayer, ZeroWeightsGiveTheActivatedBias) {
  const std::vector<std::int8_t> weights(3 * 4, 0);
  // Divided by 256 these are 0, 0.25, -0.5 and 0.49609375, all exact in float.
  const std::vector<std::int8_t> biases = {0, 64, -128, 127};
  const std::vector<float> in = {5.0f, -3.0f, 1.0f};
  for (const Activation act : {Activation::Tanh, Activation::Sigmoid, Activation::RectifiedLinear}) {
    std::vector<float> out(4);
    eval_dense_layer(DenseLayer{3, 4, act, weights, biases}, out, in);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(out[i], activate(act, biases[i] / 256.0f));
  }
}

TEST(EvalGruLayer, MatchesTheGateByGateDefinition) {
  std::mt19937 rng(11);
  for (const auto& [n_in, n_out] : {std::pair{24, 24}, std::pair{19, 13}, std::pair{114, 96}, std::pair{127, 127}}) {
    const auto wx = random_bytes(std::size_t(n_in) * 3 * n_out, rng);
    const auto wh = random_bytes(std::size_t(n_out) * 3 * n_out, rng);
    const auto b = random_bytes(3 * std::size_t(n_out), rng);
    const GruLayer layer{std::size_t(n_in), std::size_t(n_out), Activation::RectifiedLinear, wx, wh, b};
    auto state = random_values(std::size_t(n_out), rng, 0.5f);
    for (int step = 0; step < 3; ++step) {
      const auto in = random_values(std::size_t(n_in), rng, 1.0f);
      // Has to come before the evaluation, which overwrites state in place. The new state then
      // feeds the next step.
      const auto expected = reference_gru(layer, state, in);
      eval_gru_layer(layer, state, in);
      EXPECT_EQ(state, expected) << n_in << "x" << n_out << " step " << step;
    }
  }
}

// With every sum zero the update gate is 0.5 and the rectified candidate 0, so 2 becomes 0.5 * 2 +
// 0.5 * 0 = 1, and 0.5 after the second step.
TEST(EvalGruLayer, ZeroWeightsHalveTheState) {
  const std::vector<std::int8_t> wx(2 * 9, 0), wh(3 * 9, 0), b(9, 0);
  const GruLayer layer{2, 3, Activation::RectifiedLinear, wx, wh, b};
  std::vector<float> state = {2.0f, -4.0f, 8.0f};
  const std::vector<float> in = {1.0f, -1.0f};
  eval_gru_layer(layer, state, in);
  EXPECT_EQ(state, (std::vector<float>{1.0f, -2.0f, 4.0f}));
  eval_gru_layer(layer, state, in);
  EXPECT_EQ(state, (std::vector<float>{0.5f, -1.0f, 2.0f}));
}

}  // namespace
}  // namespace orvena::rnnoise
