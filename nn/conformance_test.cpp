// The ONNX backend node tests (Debian's libonnx-testdata), an outside suite:
// every case whose operators this runtime supports must match the expected
// outputs within the suite's tolerances (rtol 1e-3, atol 1e-7). Cases that
// use an attribute or element type the runtime does not support are listed
// below with the reason; they must fail with an error, never a wrong answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "nn/detail/loader.h"
#include "nn/detail/op.h"
#include "nn/model.h"
#include "onnx/onnx_pb.h"

namespace orvena::nn {
namespace {

namespace fs = std::filesystem;
// An absolute path on the machine that runs the tests. When it is absent, supported_cases yields
// no names and the suite has nothing to run.
const fs::path kSuite = "/usr/share/libonnx-testdata/data/node";

// Unsupported attributes and forms, by case.
const std::map<std::string, std::string>& unsupported() {
  // Keyed by the case's directory name. An entry takes effect only when supported_cases picks a
  // case of that name; the reason is used only in the failure message. The map is built on the
  // first call and shared by later ones.
  static const std::map<std::string, std::string> cases = {
      {"test_add_uint8", "element type uint8"},
      {"test_averagepool_3d_default", "3-D spatial axes"},
      {"test_batchnorm_epsilon_training_mode", "training mode"},
      {"test_batchnorm_example_training_mode", "training mode"},
      {"test_cast_BFLOAT16_to_FLOAT", "element type bfloat16"},
      {"test_cast_DOUBLE_to_FLOAT", "element type double"},
      {"test_cast_DOUBLE_to_FLOAT16", "element type double"},
      {"test_cast_FLOAT16_to_DOUBLE", "element type float16"},
      {"test_cast_FLOAT16_to_FLOAT", "element type float16"},
      {"test_cast_FLOAT_to_BFLOAT16", "cast to bfloat16"},
      {"test_cast_FLOAT_to_DOUBLE", "cast to double"},
      {"test_cast_FLOAT_to_FLOAT16", "cast to float16"},
      {"test_cast_FLOAT_to_STRING", "cast to string"},
      {"test_cast_STRING_to_FLOAT", "element type string"},
      {"test_castlike_BFLOAT16_to_FLOAT_expanded", "element type bfloat16"},
      {"test_castlike_DOUBLE_to_FLOAT16_expanded", "element type double"},
      {"test_castlike_DOUBLE_to_FLOAT_expanded", "element type double"},
      {"test_castlike_FLOAT16_to_DOUBLE_expanded", "element type float16"},
      {"test_castlike_FLOAT16_to_FLOAT_expanded", "element type float16"},
      {"test_castlike_FLOAT_to_BFLOAT16_expanded", "element type bfloat16"},
      {"test_castlike_FLOAT_to_DOUBLE_expanded", "element type double"},
      {"test_castlike_FLOAT_to_FLOAT16_expanded", "element type float16"},
      {"test_castlike_FLOAT_to_STRING_expanded", "element type string"},
      {"test_castlike_STRING_to_FLOAT_expanded", "element type string"},
      {"test_clip_default_int8_inbounds", "element type int8"},
      {"test_clip_default_int8_max", "element type int8"},
      {"test_clip_default_int8_min", "element type int8"},
      {"test_constantofshape_int_shape_zero", "integer results at run time"},
      {"test_constantofshape_int_zeros", "integer results at run time"},
      {"test_convtranspose_3d", "3-D spatial axes"},
      {"test_convtranspose_autopad_same", "attribute auto_pad SAME on ConvTranspose"},
      {"test_convtranspose_kernel_shape", "attribute output_shape"},
      {"test_convtranspose_output_shape", "attribute output_shape"},
      {"test_convtranspose_with_kernel", "attribute output_shape"},
      {"test_div_uint8", "element type uint8"},
      {"test_dropout_default_mask", "the mask output of Dropout"},
      {"test_dropout_default_mask_ratio", "the mask output of Dropout"},
      {"test_edge_pad", "attribute mode edge or reflect"},
      {"test_einsum_batch_diagonal", "element type double"},
      {"test_einsum_batch_matmul", "element type double"},
      {"test_einsum_inner_prod", "element type double"},
      {"test_einsum_sum", "element type double"},
      {"test_einsum_transpose", "element type double"},
      {"test_gru_batchwise", "attribute layout 1"},
      {"test_identity_opt", "optional values"},
      {"test_identity_sequence", "sequence values"},
      {"test_maxpool_2d_uint8", "element type uint8"},
      {"test_maxpool_3d_default", "3-D spatial axes"},
      {"test_maxpool_with_argmax_2d_precomputed_pads", "the Indices output"},
      {"test_maxpool_with_argmax_2d_precomputed_strides", "the Indices output"},
      {"test_mul_uint8", "element type uint8"},
      {"test_pow_types_float", "mixed element types"},
      {"test_pow_types_float32_int32", "mixed element types"},
      {"test_pow_types_float32_int64", "mixed element types"},
      {"test_pow_types_float32_uint32", "element type uint32"},
      {"test_pow_types_float32_uint64", "element type uint64"},
      {"test_pow_types_int", "mixed element types"},
      {"test_pow_types_int32_float32", "mixed element types"},
      {"test_pow_types_int32_int32", "integer results at run time"},
      {"test_pow_types_int64_float32", "mixed element types"},
      {"test_pow_types_int64_int64", "integer results at run time"},
      {"test_reflect_pad", "attribute mode edge or reflect"},
      {"test_shape", "integer results at run time"},
      {"test_shape_clip_end", "integer results at run time"},
      {"test_shape_clip_start", "integer results at run time"},
      {"test_shape_end_1", "integer results at run time"},
      {"test_shape_end_negative_1", "integer results at run time"},
      {"test_shape_example", "integer results at run time"},
      {"test_shape_start_1", "integer results at run time"},
      {"test_shape_start_1_end_2", "integer results at run time"},
      {"test_shape_start_1_end_negative_1", "integer results at run time"},
      {"test_shape_start_negative_1", "integer results at run time"},
      {"test_sub_uint8", "element type uint8"},
      {"test_training_dropout", "training mode"},
      {"test_training_dropout_default", "training mode"},
      {"test_training_dropout_default_mask", "the mask output of Dropout"},
      {"test_training_dropout_mask", "the mask output of Dropout"},
      {"test_training_dropout_zero_ratio", "training mode"},
      {"test_training_dropout_zero_ratio_mask", "the mask output of Dropout"},
  };
  return cases;
}

// Reads a whole file as raw bytes. A file that cannot be opened gives an empty vector, not an
// error, so the caller's parser has to deal with zero bytes.
std::vector<std::uint8_t> read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // The default-constructed second iterator marks the end of the stream.
  return {std::istreambuf_iterator<char>(in), {}};
}

// Picks the cases to run: a case qualifies when its model parses, has at least one node, and each
// node of its main graph uses a supported operator. Attributes and element types are not looked at
// here, which is why some picked cases still have to be listed in unsupported().
std::vector<std::string> supported_cases() {
  std::vector<std::string> names;
  // directory_iterator throws on a missing directory, so the check turns an absent suite into an
  // empty list.
  if (!fs::exists(kSuite)) return names;
  std::set<std::string> ops;
  for (auto op : detail::supported_ops()) ops.insert(std::string(op));
  for (const auto& entry : fs::directory_iterator(kSuite)) {
    const auto bytes = read(entry.path() / "model.onnx");
    onnx::ModelProto proto;
    // A model.onnx that does not parse is skipped and does not become a test.
    if (!proto.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) continue;
    // Starting from the node count keeps a graph without nodes from counting as supported just
    // because nothing in it was rejected. A missing model.onnx also ends here, since zero bytes
    // parse as an empty model.
    bool all = proto.graph().node_size() > 0;
    // The empty domain is the standard ONNX operator set; an operator of the same name from
    // another domain is a different one and rules the case out.
    for (const auto& node : proto.graph().node()) all = all && ops.count(node.op_type()) && node.domain().empty();
    if (all) names.push_back(entry.path().filename().string());
  }
  // Directory order is unspecified, so sorting keeps the order of the tests the same from run to
  // run.
  std::sort(names.begin(), names.end());
  return names;
}

Expected<Tensor> read_tensor(const fs::path& path) { return detail::parse_tensor_bytes(read(path)); }

// Runs one case: input 0 (when f32) is a run-time input with its shape as
// fact; the other inputs are given as values.
Status run_case(const fs::path& dir, std::string& mismatch) {
  // The outcome has two channels. An error status means the case could not be loaded, analysed,
  // planned or compared; a wrong answer returns success with `mismatch` filled in. The case has
  // passed only when the status is good and `mismatch` is still empty.
  auto model = Model::load_bytes(read(dir / "model.onnx"));
  if (!model) return std::move(model).error();
  const fs::path data = dir / "test_data_set_0";
  std::vector<Tensor> inputs;
  // The files are numbered from 0 without gaps, so the first missing number ends the list.
  for (std::size_t i = 0; fs::exists(data / ("input_" + std::to_string(i) + ".pb")); ++i) {
    auto t = read_tensor(data / ("input_" + std::to_string(i) + ".pb"));
    if (!t) return std::move(t).error();
    inputs.push_back(std::move(*t));
  }
  // The loops below use the position of a tensor as the index of the model input, which only works
  // when the two counts agree.
  if (inputs.size() != model->input_count()) return Error("the case gives " + std::to_string(inputs.size()) + " inputs");
  // False for a case without inputs or with an integer first input; then each input is given as a
  // value and nothing is left to feed at run time.
  const bool dynamic_first = !inputs.empty() && inputs[0].type == DType::F32;
  // The test reads the old i and then lowers it. With three inputs and a float first one, the body
  // sees 2 and then 1 and leaves input 0 alone; without a float first input it goes on down to 0.
  for (std::size_t i = inputs.size(); i-- > (dynamic_first ? 1 : 0);) {
    if (auto s = model->set_input_value(i, inputs[i]); !s) return s;
  }
  if (dynamic_first) {
    // The dimensions come from the test data as plain integers, so the fact has no symbolic axis
    // and a single step covers the whole input.
    Shape shape(inputs[0].shape.begin(), inputs[0].shape.end());
    if (auto s = model->set_input_fact(0, shape); !s) return s;
  }
  auto typed = model->analyse();
  if (!typed) return std::move(typed).error();
  // Optimising before planning puts the rewritten graph under test, not just the graph as loaded.
  if (auto s = typed->optimise(); !s) return s;
  auto plan = typed->plan();
  if (!plan) return std::move(plan).error();
  RunState state = plan->make_state();
  // The samples have to be in the state before the step runs, since the step takes no arguments.
  if (dynamic_first) std::copy(inputs[0].f32_values.begin(), inputs[0].f32_values.end(), state.input(0).values.begin());
  state.run_step_rt();
  for (std::size_t o = 0; o < plan->output_count(); ++o) {
    auto expected = read_tensor(data / ("output_" + std::to_string(o) + ".pb"));
    if (!expected) return std::move(expected).error();
    const TensorView got = state.output(o);
    // The four-iterator form of equal also compares the lengths, so [1, 3] against [3] is a
    // mismatch and not a read past the end.
    if (!std::equal(got.shape.begin(), got.shape.end(), expected->shape.begin(), expected->shape.end())) {
      mismatch = "output " + std::to_string(o) + " has another shape";
      return {};
    }
    for (std::size_t k = 0; k < got.values.size(); ++k) {
      const float e = expected->f32_values[k];
      const float g = got.values[k];
      // NaN never equals itself, so two NaNs are accepted by this separate test.
      const bool both_nan = std::isnan(e) && std::isnan(g);
      // The comparison is written as a negated <= so that a NaN on one side only, which makes it
      // false, counts as a mismatch. For an expected 2.0 the allowance is about 0.002: 2.001
      // passes and 2.003 does not.
      if (!both_nan && !(std::fabs(g - e) <= 1e-7f + 1e-3f * std::fabs(e))) {
        mismatch = "output " + std::to_string(o) + "[" + std::to_string(k) + "] = " + std::to_string(g) +
                   ", expected " + std::to_string(e);
        // Only the first differing element is reported; the status stays good because the model
        // did run.
        return {};
      }
    }
  }
  return {};
}

// The parameter is the name of a case directory below kSuite.
class Conformance : public ::testing::TestWithParam<std::string> {};

TEST_P(Conformance, MatchesTheSuite) {
  const std::string& name = GetParam();
  std::string mismatch;
  const Status status = run_case(kSuite / name, mismatch);
  // Listed cases are run as well. Once the runtime learns to handle one, it stops returning an
  // error and this test fails until the entry is taken out of unsupported().
  auto listed = unsupported().find(name);
  if (listed != unsupported().end()) {
    EXPECT_FALSE(status) << name << " is listed as unsupported (" << listed->second << ") but ran";
    // A mismatch always comes with a good status, so the check above has failed too; this one adds
    // which element was wrong.
    EXPECT_TRUE(mismatch.empty()) << "an unsupported case must fail with an error: " << mismatch;
    return;
  }
  // Stops here on an error: `mismatch` is then empty and would look like a pass. The chain prints
  // the nested causes as well as the outermost message.
  ASSERT_TRUE(status) << status.error().chain();
  EXPECT_TRUE(mismatch.empty()) << mismatch;
}

// The directory name serves as the test name, so a single case can be chosen with a gtest filter.
// gtest accepts only letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(Node, Conformance, ::testing::ValuesIn(supported_cases()),
                         [](const auto& info) { return info.param; });
// Without this, gtest reports a parameterised suite that received no parameters as a failure,
// which would happen wherever the test data is not installed.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Conformance);

}  // namespace
}  // namespace orvena::nn
