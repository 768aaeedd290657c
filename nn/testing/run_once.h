// Test support: a model built in a test, run once on one input, the way the
// operator tests check a kernel against its definition.
//
//   const auto got = run_once(builder.bytes(), x, {.input = Shape{1, 4, 6, 8}});
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "nn/model.h"

namespace orvena::nn::testing {

struct OneRun {
  std::optional<Shape> input;  // the first input's shape, where the model leaves it open
  bool optimise = true;        // false: the plain operators, as the model has them
};

// The first output's values; empty (and the test failed) where a step fails.
inline std::vector<float> run_once(const std::vector<std::uint8_t>& bytes, const std::vector<float>& x,
                                   const OneRun& how = {}) {
  auto model = Model::load_bytes(bytes);
  if (!model) {
    ADD_FAILURE() << model.error().chain();
    return {};
  }
  if (how.input) {
    EXPECT_TRUE(model->set_input_fact(0, *how.input));
  }
  auto typed = model->analyse();
  if (!typed) {
    ADD_FAILURE() << typed.error().chain();
    return {};
  }
  if (how.optimise) {
    EXPECT_TRUE(typed->optimise());
  }
  auto plan = typed->plan();
  if (!plan) {
    ADD_FAILURE() << plan.error().chain();
    return {};
  }
  RunState state = plan->make_state();
  std::copy(x.begin(), x.end(), state.input(0).values.begin());
  state.run_step_rt();
  const TensorView out = state.output(0);
  return {out.values.begin(), out.values.end()};
}

}  // namespace orvena::nn::testing
