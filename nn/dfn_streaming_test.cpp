// The three noise-suppressor networks stream with delay 0 and, frame by
// frame, give what they give over a whole sequence.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "nn/model.h"
#include "nn/testing/streaming.h"

namespace orvena::nn {
namespace {

// Without the environment variable the path is relative to the working directory, so the test then
// depends on where it is started.
std::string model_path(const std::string& file) {
  const char* dir = std::getenv("ORVENA_MODELS_DIR");
  return std::string(dir ? dir : "../shared/models") + "/DeepFilterNet3_onnx/" + file;
}

struct NetworkCase {
  std::string file;
  std::vector<std::string> inputs;
  // One shape per entry of inputs, in the same order.
  std::vector<Shape> shapes;
  std::vector<std::string> outputs;  // empty: the graph's own
};

class DeepFilterNetworks : public ::testing::TestWithParam<NetworkCase> {};

TEST_P(DeepFilterNetworks, StreamWithDelayZeroAndMatchTheWholeSequence) {
  const NetworkCase& c = GetParam();
  auto model = Model::load_file(model_path(c.file));
  ASSERT_TRUE(model) << model.error().chain();
  model->symbol("S");
  // The selection fixes the order of the model's inputs, which the shapes passed to the comparison
  // below must follow.
  ASSERT_TRUE(model->select_inputs(c.inputs));
  if (!c.outputs.empty()) {
    ASSERT_TRUE(model->select_outputs(c.outputs));
  }
  std::vector<testing::StreamingInput> inputs;
  for (const Shape& s : c.shapes) inputs.push_back({s});
  auto result = testing::compare_streaming(*model, inputs, 100, 0, 7);
  ASSERT_TRUE(result) << result.error().chain();
  // A delay above 0 would mean that an output comes later than the frame it belongs to.
  for (std::int64_t d : result->delays) EXPECT_EQ(d, 0);
  // Without this the difference check could pass with no frame compared.
  EXPECT_GT(result->compared_frames, 0);
  // The two ways of computing may round differently, so the results are compared within a
  // tolerance and not for equality.
  EXPECT_LT(result->max_difference, 1e-4f);
}

// Marks the time axis in the shapes below. It is plain S because streaming accepts no other form
// on an input.
const Dim S = Dim::affine(1, 0);

INSTANTIATE_TEST_SUITE_P(
    All, DeepFilterNetworks,
    ::testing::Values(NetworkCase{"enc.onnx",
                                  {"feat_erb", "feat_spec"},
                                  {{1, 1, S, 32}, {1, 2, S, 96}},
                                  {"e0", "e1", "e2", "e3", "emb", "c0", "lsnr"}},
                      NetworkCase{"erb_dec.onnx",
                                  {"emb", "e3", "e2", "e1", "e0"},
                                  {{1, S, 512}, {1, 64, S, 8}, {1, 64, S, 8}, {1, 64, S, 16}, {1, 64, S, 32}},
                                  {}},
                      NetworkCase{"df_dec.onnx", {"emb", "c0"}, {{1, S, 512}, {1, 64, S, 96}}, {"coefs"}}),
    [](const auto& info) { return info.param.file.substr(0, info.param.file.find('.')); });

}  // namespace
}  // namespace orvena::nn
