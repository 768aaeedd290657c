// Gemm against its definition where the kernels differ (one row against
// constant weights given as rows streams them once; more rows go through the
// matrix product), with alpha, beta and a broadcast bias; and Pow, whose
// constant exponent of two runs as a product.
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

TEST(Gemm, FollowsTheDefinitionWithWeightsGivenAsRows) {
  struct Case {
    std::int64_t m, k, n;
    float alpha, beta;
  };
  for (const Case& c : {Case{1, 37, 19, 1.0f, 1.0f}, Case{1, 64, 8, 0.5f, 2.0f}, Case{3, 21, 10, 1.0f, 1.0f}}) {
    const auto a = random_values(static_cast<std::size_t>(c.m * c.k), 1);
    const auto b = random_values(static_cast<std::size_t>(c.n * c.k), 2);  // [n, k]: transB
    const auto bias = random_values(static_cast<std::size_t>(c.n), 3);
    OnnxBuilder builder(13);
    builder.input("a", {std::to_string(c.m), std::to_string(c.k)});
    builder.output(builder.node("Gemm", {"a", builder.constant("b", {c.n, c.k}, b), builder.constant("c", {c.n}, bias)},
                                {OnnxBuilder::integer("transB", 1), OnnxBuilder::real("alpha", c.alpha),
                                 OnnxBuilder::real("beta", c.beta)}));
    const auto got = run_once(builder.bytes(), a);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(c.m * c.n));
    for (std::int64_t i = 0; i < c.m; ++i) {
      for (std::int64_t j = 0; j < c.n; ++j) {
        float sum = 0.0f;
        for (std::int64_t p = 0; p < c.k; ++p) sum += a[i * c.k + p] * b[j * c.k + p];
        EXPECT_NEAR(got[i * c.n + j], c.alpha * sum + c.beta * bias[j], 1e-4f) << c.m << "x" << c.k << "x" << c.n;
      }
    }
  }
}

TEST(Pow, SquaresAndOtherExponentsFollowThePowerFunction) {
  for (const float exponent : {2.0f, 3.0f, 0.5f}) {
    auto x = random_values(29, 4);
    for (float& v : x) v = std::fabs(v) + 0.1f;
    OnnxBuilder builder(13);
    builder.input("x", {"29"});
    builder.output(builder.node("Pow", {"x", builder.constant("e", {}, {exponent})}));
    const auto got = run_once(builder.bytes(), x);
    ASSERT_EQ(got.size(), x.size());
    for (std::size_t i = 0; i < x.size(); ++i) EXPECT_FLOAT_EQ(got[i], std::pow(x[i], exponent)) << exponent;
  }
}

}  // namespace
}  // namespace orvena::nn
