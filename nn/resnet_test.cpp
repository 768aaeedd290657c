// The ResNet34-shaped speaker network (the embedder's kind of model) at the
// opsets exporters use: plans per input length, and the optimiser's
// BatchNormalization folding keeps the result.
#include <gtest/gtest.h>

#include <cmath>

#include "nn/model.h"
#include "nn/testing/onnx_builder.h"
#include "nn/testing/resnet34.h"

namespace orvena::nn {
namespace {

// Works on a copy, because fixing the frame count changes the model and the test reuses one loaded
// model for both lengths and both settings. A failed analysis or plan returns an empty vector,
// which the caller's size assertion then catches.
std::vector<float> embed(const Model& model, std::int64_t frames, bool optimise) {
  Model copy = model;
  EXPECT_TRUE(copy.set_input_fact(0, {1, frames, 80}));
  auto typed = copy.analyse();
  EXPECT_TRUE(typed) << typed.error().chain();
  if (!typed) return {};
  if (optimise) {
    EXPECT_TRUE(typed->optimise());
  }
  auto plan = typed->plan();
  EXPECT_TRUE(plan) << plan.error().chain();
  if (!plan) return {};
  RunState state = plan->make_state();
  // The fixed seed gives the folded and the unfolded run the same input: 148 frames make 148 * 80
  // = 11840 values.
  const auto input = testing::random_values(static_cast<std::size_t>(frames * 80), 17);
  std::copy(input.begin(), input.end(), state.input(0).values.begin());
  state.run_step_rt();
  const TensorView out = state.output(0);
  EXPECT_EQ(std::vector<std::int64_t>(out.shape.begin(), out.shape.end()), (std::vector<std::int64_t>{1, 256}));
  return {out.values.begin(), out.values.end()};
}

class SpeakerNetwork : public ::testing::TestWithParam<std::int64_t> {};

TEST_P(SpeakerNetwork, FoldedPlansMatchUnfoldedOnesForEachLength) {
  auto model = Model::load_bytes(testing::build_resnet34_speaker_model(3, GetParam()));
  ASSERT_TRUE(model) << model.error().chain();
  for (std::int64_t frames : {148, 30}) {
    const auto folded = embed(*model, frames, true);
    const auto plain = embed(*model, frames, false);
    ASSERT_EQ(folded.size(), 256u);
    ASSERT_EQ(plain.size(), 256u);
    float scale = 0.0f;
    for (float v : plain) scale = std::max(scale, std::fabs(v));
    ASSERT_GT(scale, 0.0f);
    // The tolerance follows the largest unfolded output: with a peak of 0.5, elements may differ
    // by 5e-5. That is why the peak must be above zero first.
    for (std::size_t i = 0; i < 256; ++i) {
      ASSERT_TRUE(std::isfinite(folded[i]));
      EXPECT_NEAR(folded[i], plain[i], 1e-4f * scale) << "frames " << frames << " element " << i;
    }
  }
}

// 11 makes the model builder write Unsqueeze with an axes attribute; 13 and 17 make it pass the
// axes as an input.
INSTANTIATE_TEST_SUITE_P(Opsets, SpeakerNetwork, ::testing::Values(11, 13, 17));

}  // namespace
}  // namespace orvena::nn
