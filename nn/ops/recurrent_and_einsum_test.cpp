// The two operators of the noise suppressor that the outside suite does not
// reach at f32: GRU with linear_before_reset = 1, and the grouped Einsum
// "btgi,gih->btgh". Both against the ONNX formulas written out plainly.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "nn/model.h"
#include "nn/testing/onnx_builder.h"
#include "nn/testing/run_once.h"

namespace orvena::nn {
namespace {

using testing::OnnxBuilder;
using testing::random_values;
using testing::run_once;

// Checks GRU and Einsum by running one-node models and comparing each output element with plain
// loops written in the test. Each test draws its tensors from random_values with fixed seeds,
// builds the model through OnnxBuilder and runs it with run_once. The output size is checked with
// ASSERT before the comparison, because the loops would otherwise index past a short result.
// sigmoid serves the update and reset gates of the GRU reference.
float sigmoid(float v) { return 1.0f / (1.0f + std::exp(-v)); }

TEST(Gru, LinearBeforeResetFollowsTheOnnxFormula) {
  const std::int64_t seq = 7, batch = 2, in = 5, hidden = 3;
  const auto w = random_values(3 * hidden * in, 1);
  const auto r = random_values(3 * hidden * hidden, 2);
  const auto bias = random_values(6 * hidden, 3);
  const auto h0 = random_values(batch * hidden, 4);
  const auto x = random_values(seq * batch * in, 5);
  OnnxBuilder b(13);
  // The dims are spelled out again as strings, so they must change together with seq, batch and
  // in.
  b.input("x", {"7", "2", "5"});
  const auto outputs = b.node_outputs(
      "GRU",
      {"x", b.constant("w", {1, 3 * hidden, in}, w), b.constant("r", {1, 3 * hidden, hidden}, r),
       b.constant("b", {1, 6 * hidden}, bias), "", b.constant("h0", {1, batch, hidden}, h0)},
      {OnnxBuilder::integer("hidden_size", hidden), OnnxBuilder::integer("linear_before_reset", 1)}, 2);
  b.output(outputs[0]);
  const auto got = run_once(b.bytes(), x, {.input = Shape{seq, batch, in}, .optimise = false});
  ASSERT_EQ(got.size(), static_cast<std::size_t>(seq * batch * hidden));

  // The state carried between steps, one row per batch entry, starting from the same h0 the model
  // receives.
  std::vector<float> h = h0;
  for (std::int64_t t = 0; t < seq; ++t) {
    for (std::int64_t n = 0; n < batch; ++n) {
      // The new state is collected here first: each hidden unit reads the whole previous state of
      // its batch row, so writing into h at once would feed new values to the units after it.
      std::vector<float> next(hidden);
      for (std::int64_t j = 0; j < hidden; ++j) {
        // w, r and bias stack their parts in the order update, reset, candidate, and bias holds
        // the three input parts before the three recurrent ones. With hidden 3, unit 1 takes xr
        // from bias[4] and hr from bias[13].
        float xz = bias[j], xr = bias[hidden + j], xh = bias[2 * hidden + j];
        float hz = bias[3 * hidden + j], hr = bias[4 * hidden + j], hh = bias[5 * hidden + j];
        for (std::int64_t i = 0; i < in; ++i) {
          const float xv = x[(t * batch + n) * in + i];
          xz += w[j * in + i] * xv;
          xr += w[(hidden + j) * in + i] * xv;
          xh += w[(2 * hidden + j) * in + i] * xv;
        }
        for (std::int64_t i = 0; i < hidden; ++i) {
          const float hv = h[n * hidden + i];
          hz += r[j * hidden + i] * hv;
          hr += r[(hidden + j) * hidden + i] * hv;
          hh += r[(2 * hidden + j) * hidden + i] * hv;
        }
        const float z = sigmoid(xz + hz);
        const float rr = sigmoid(xr + hr);
        // Here linear_before_reset = 1 shows: the reset gate scales the finished recurrent sum,
        // bias included, instead of scaling the state before it is multiplied by r.
        const float candidate = std::tanh(xh + rr * hh);
        next[j] = (1.0f - z) * candidate + z * h[n * hidden + j];
      }
      for (std::int64_t j = 0; j < hidden; ++j) {
        h[n * hidden + j] = next[j];
        EXPECT_NEAR(got[(t * batch + n) * hidden + j], next[j], 1e-5f) << "t " << t << " n " << n << " j " << j;
      }
    }
  }
}

TEST(Einsum, GroupedLinearFollowsTheEquationForOneRowAndForMany) {
  const std::int64_t groups = 4, in = 5, out = 6;
  struct Rows {
    std::int64_t batch, time;
  };
  // One row takes the packed matrix–vector kernel, several the matrix product.
  for (const Rows rows : {Rows{2, 3}, Rows{1, 1}}) {
    // The equation keeps b and t and sums over neither, so the check treats them as one row index:
    // 2 * 3 = 6 rows, then 1.
    const std::int64_t count = rows.batch * rows.time;
    const auto w = random_values(groups * in * out, 6);
    const auto x = random_values(count * groups * in, 7);
    OnnxBuilder b(12);
    b.input("x", {std::to_string(rows.batch), std::to_string(rows.time), "4", "5"});
    b.output(b.node("Einsum", {"x", b.constant("w", {groups, in, out}, w)},
                    {OnnxBuilder::text("equation", "btgi,gih->btgh")}));
    const auto got = run_once(b.bytes(), x, {.input = Shape{rows.batch, rows.time, groups, in}, .optimise = false});
    ASSERT_EQ(got.size(), static_cast<std::size_t>(count * groups * out));
    for (std::int64_t bt = 0; bt < count; ++bt) {
      for (std::int64_t g = 0; g < groups; ++g) {
        for (std::int64_t h = 0; h < out; ++h) {
          float sum = 0.0f;
          // Each group has its own block of w: for g 1, i 2, h 3 the weight sits at (1 * 5 + 2) *
          // 6 + 3 = 45.
          for (std::int64_t i = 0; i < in; ++i) sum += x[(bt * groups + g) * in + i] * w[(g * in + i) * out + h];
          EXPECT_NEAR(got[(bt * groups + g) * out + h], sum, 1e-5f) << count << " rows";
        }
      }
    }
  }
}

TEST(Einsum, GenericEquationsFollowTheirDefinition) {
  // Matrix product with a transposed operand through the generic loop.
  const auto a = random_values(3 * 4, 8);
  OnnxBuilder b(12);
  b.input("x", {"3", "4"});
  const auto c = b.constant("c", {5, 4}, random_values(5 * 4, 9));
  b.output(b.node("Einsum", {"x", c}, {OnnxBuilder::text("equation", "ij,kj->ik")}));
  const auto got = run_once(b.bytes(), a, {.input = Shape{3, 4}, .optimise = false});
  // Drawn again with the count and seed used for c; the comparison relies on getting the same
  // values.
  const auto cv = random_values(5 * 4, 9);
  ASSERT_EQ(got.size(), 15u);
  for (int i = 0; i < 3; ++i) {
    for (int k = 0; k < 5; ++k) {
      float sum = 0.0f;
      // The second operand is indexed [k][j], so the sum runs along its rows, not down its columns
      // as in a plain matrix product.
      for (int j = 0; j < 4; ++j) sum += a[i * 4 + j] * cv[k * 4 + j];
      EXPECT_NEAR(got[i * 5 + k], sum, 1e-5f);
    }
  }
}

}  // namespace
}  // namespace orvena::nn
