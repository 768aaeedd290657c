// The runtime's interface as its callers use it: graph edits after pulsing,
// a real-time step that allocates nothing and whose weight prefetch changes
// no result, fixed-shape plans, and loading of untrusted bytes.
#include "nn/model.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <functional>
#include <random>

#include "common/realtime.h"
#include "common/testing/alloc_counter.h"
#include "nn/testing/onnx_builder.h"
#include "onnx/onnx_pb.h"

namespace orvena::nn {
namespace {

using testing::OnnxBuilder;
using testing::random_values;

// Without ORVENA_MODELS_DIR the path is relative, so the tests that load these networks then
// depend on the working directory.
std::string dfn_path(const std::string& file) {
  const char* dir = std::getenv("ORVENA_MODELS_DIR");
  return std::string(dir ? dir : "../shared/models") + "/DeepFilterNet3_onnx/" + file;
}

// Loads, types and pulses the decoder, handing failures back as errors because gtest's ASSERT
// macros work only in functions that return void. The result is not optimised yet, so callers can
// edit the graph first.
Expected<TypedModel> pulsed_erb_decoder() {
  auto model = Model::load_file(dfn_path("erb_dec.onnx"));
  if (!model) return std::move(model).error();
  const Dim s = model->symbol("S");
  // Facts go by input position, before select_inputs sets the order by name. Time is axis 1 of the
  // first shape and axis 2 of the others, and S marks it in each.
  const std::vector<Shape> shapes{{1, s, 512}, {1, 64, s, 8}, {1, 64, s, 8}, {1, 64, s, 16}, {1, 64, s, 32}};
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    if (auto st = model->set_input_fact(i, shapes[i]); !st) return std::move(st).error();
  }
  if (auto st = model->select_inputs({"emb", "e3", "e2", "e1", "e0"}); !st) return std::move(st).error();
  auto typed = model->analyse();
  if (!typed) return std::move(typed).error();
  return typed->pulse(s);
}

// With a single entry on axis 0, the maximum and the sum over it are the mask itself, and
// multiplying by 1 is exact. The merged outputs can therefore be compared with EXPECT_EQ, without
// a tolerance.
TEST(GraphEdits, ChannelMergesOfOneChannelGiveTheMaskUnchanged) {
  auto decoder = pulsed_erb_decoder();
  ASSERT_TRUE(decoder) << decoder.error().chain();
  // Copied, since output_name returns a reference into the graph that the edits below change.
  const std::string mask = decoder->output_name(0);
  ASSERT_TRUE(decoder->add_reduce("reduce_mask_max", Reduction::Max, mask, {0}));
  ASSERT_TRUE(decoder->add_reduce("reduce_mask_sum", Reduction::Sum, mask, {0}));
  ASSERT_TRUE(decoder->add_constant("ch", Tensor::f32({1, 1, 1, 1}, {1.0f})));
  ASSERT_TRUE(decoder->add_mul("reduce_mask_div_ch", "reduce_mask_sum", "ch"));
  // The mask stays output 0 as the reference for the comparison. reduce_mask_sum is not selected
  // and only feeds the product.
  ASSERT_TRUE(decoder->select_outputs({mask, "reduce_mask_max", "reduce_mask_div_ch"}));
  ASSERT_TRUE(decoder->optimise());
  auto plan = decoder->plan();
  ASSERT_TRUE(plan) << plan.error().chain();
  EXPECT_EQ(plan->output_delay(1), 0);
  RunState state = plan->make_state();
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> dist(0.0f, 1.0f);
  // One state serves the whole loop, so later steps run on the history that earlier ones left.
  for (int step = 0; step < 5; ++step) {
    for (std::size_t i = 0; i < plan->input_count(); ++i) {
      for (float& v : state.input(i).values) v = dist(rng);
    }
    state.run_step_rt();
    const TensorView m = state.output(0);
    ASSERT_EQ(m.values.size(), 32u);
    for (std::size_t o = 1; o < 3; ++o) {
      const TensorView merged = state.output(o);
      // The reduced axis is kept with size 1, so the rank stays four.
      ASSERT_EQ(std::vector<std::int64_t>(merged.shape.begin(), merged.shape.end()), (std::vector<std::int64_t>{1, 1, 1, 32}));
      for (std::size_t k = 0; k < 32; ++k) EXPECT_EQ(merged.values[k], m.values[k]);
    }
  }
}

// Four refusals: an unknown input, a name the graph already uses, one value of data for a shape of
// four, and an unknown output.
TEST(GraphEdits, RefuseUnknownValuesAndTakenNames) {
  auto decoder = pulsed_erb_decoder();
  ASSERT_TRUE(decoder) << decoder.error().chain();
  EXPECT_FALSE(decoder->add_reduce("r", Reduction::Max, "no_such_value", {0}));
  EXPECT_FALSE(decoder->add_constant(decoder->output_name(0), Tensor::f32({1}, {1.0f})));
  EXPECT_FALSE(decoder->add_constant("bad", Tensor::f32({2, 2}, {1.0f})));
  EXPECT_FALSE(decoder->select_outputs({"no_such_value"}));
}

// Builds the plans in a fixed order, which chained_states turns into a ring. A failed load,
// analysis, pulse or plan is recorded with EXPECT and gives an empty list, so callers must check
// for three plans before they index.
std::vector<Plan> pulsed_dfn_plans() {
  std::vector<Plan> plans;
  for (const char* file : {"enc.onnx", "erb_dec.onnx", "df_dec.onnx"}) {
    auto model = Model::load_file(dfn_path(file));
    EXPECT_TRUE(model) << model.error().chain();
    // EXPECT does not leave the function, so the result is tested again before it is dereferenced.
    if (!model) return {};
    const Dim s = model->symbol("S");
    const std::string name = file;
    if (name == "enc.onnx") {
      EXPECT_TRUE(model->set_input_fact(0, {1, 1, s, 32}));
      EXPECT_TRUE(model->set_input_fact(1, {1, 2, s, 96}));
    } else if (name == "erb_dec.onnx") {
      const std::vector<Shape> shapes{{1, s, 512}, {1, 64, s, 8}, {1, 64, s, 8}, {1, 64, s, 16}, {1, 64, s, 32}};
      for (std::size_t i = 0; i < shapes.size(); ++i) EXPECT_TRUE(model->set_input_fact(i, shapes[i]));
    } else {
      EXPECT_TRUE(model->set_input_fact(0, {1, s, 512}));
      EXPECT_TRUE(model->set_input_fact(1, {1, 64, s, 96}));
      EXPECT_TRUE(model->select_outputs({"coefs"}));
    }
    auto typed = model->analyse();
    EXPECT_TRUE(typed) << typed.error().chain();
    if (!typed) return {};
    auto pulsed = typed->pulse(s);
    EXPECT_TRUE(pulsed) << pulsed.error().chain();
    if (!pulsed) return {};
    EXPECT_TRUE(pulsed->optimise());
    auto plan = pulsed->plan();
    EXPECT_TRUE(plan) << plan.error().chain();
    if (!plan) return {};
    plans.push_back(std::move(*plan));
  }
  return plans;
}

// Run states of the three networks, each fetching the next one's weights
// as the noise suppressor chains them.
std::vector<RunState> chained_states(const std::vector<Plan>& plans) {
  std::vector<RunState> states;
  for (const Plan& p : plans) states.push_back(p.make_state());
  // The modulo closes the ring: state 0 fetches for plan 1, state 1 for plan 2, and state 2 for
  // plan 0, which runs first in the next step.
  for (std::size_t i = 0; i < states.size(); ++i) states[i].prefetch_for(plans[(i + 1) % plans.size()]);
  return states;
}

// The plans and states are built before the count is read, since set-up may allocate. Twenty steps
// also catch an allocation that happens only after the first one.
TEST(RealTimeStep, AllocatesNothing) {
  const std::vector<Plan> plans = pulsed_dfn_plans();
  ASSERT_EQ(plans.size(), 3u);
  std::vector<RunState> states = chained_states(plans);
  const auto before = orvena::testing::realtime_allocation_count();
  {
    RealtimeScope rt;
    for (int step = 0; step < 20; ++step) {
      for (RunState& s : states) {
        // One changed value per step is enough, because the test looks at allocations and not at
        // outputs.
        s.input(0).values[0] = static_cast<float>(step);
        s.run_step_rt();
      }
    }
  }
  EXPECT_EQ(orvena::testing::realtime_allocation_count(), before);
}

// Fetching weights ahead is a hint to the caches: the outputs are the same
// bits with and without it.
TEST(RealTimeStep, WeightsFetchedAheadChangeNoResult) {
  const std::vector<Plan> plans = pulsed_dfn_plans();
  ASSERT_EQ(plans.size(), 3u);
  // Both sets come from the same plans and start as fresh states; they differ only in the
  // prefetch_for calls.
  std::vector<RunState> chained = chained_states(plans), alone;
  for (const Plan& p : plans) alone.push_back(p.make_state());
  std::mt19937 random(5);
  std::normal_distribution<float> normal;
  for (int step = 0; step < 12; ++step) {
    for (std::size_t n = 0; n < plans.size(); ++n) {
      for (std::size_t i = 0; i < plans[n].input_count(); ++i) {
        auto a = chained[n].input(i).values;
        auto b = alone[n].input(i).values;
        // Both states get the same draw; separate draws would make the outputs differ for a reason
        // other than prefetching.
        for (std::size_t k = 0; k < a.size(); ++k) a[k] = b[k] = normal(random);
      }
      chained[n].run_step_rt();
      alone[n].run_step_rt();
      for (std::size_t o = 0; o < plans[n].output_count(); ++o) {
        const auto a = chained[n].output(o).values, b = alone[n].output(o).values;
        // The four-iterator form also fails when the lengths differ. The test stops at the first
        // mismatch, as later steps would run on histories that have already parted.
        ASSERT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end())) << "network " << n << " output " << o;
      }
    }
  }
}

// x of shape {1, n, 3} times w gives n rows of two values, and the mean over axis 1 leaves two
// values in all. With an input of ones each row is {9, 12}, so the expected result is the same for
// both lengths while the input grows from 6 values to 15.
TEST(FixedPlan, OnePlanPerInputLengthFromOneLoadedModel) {
  OnnxBuilder b(13);
  b.input("x", {"1", "n", "3"});
  const auto w = b.constant("w", {3, 2}, {1, 2, 3, 4, 5, 6});
  const auto y = b.node("MatMul", {"x", w});
  b.output(b.node("ReduceMean", {y}, {OnnxBuilder::ints("axes", {1}), OnnxBuilder::integer("keepdims", 0)}));
  auto model = Model::load_bytes(b.bytes());
  ASSERT_TRUE(model) << model.error().chain();
  for (std::int64_t n : {2, 5}) {
    // The shape is set on a copy, so the loaded model is unchanged for the next length.
    Model copy = *model;
    ASSERT_TRUE(copy.set_input_fact(0, {1, n, 3}));
    auto typed = copy.analyse();
    ASSERT_TRUE(typed) << typed.error().chain();
    ASSERT_TRUE(typed->optimise());
    auto plan = typed->plan();
    ASSERT_TRUE(plan) << plan.error().chain();
    RunState state = plan->make_state();
    auto in = state.input(0).values;
    ASSERT_EQ(in.size(), static_cast<std::size_t>(3 * n));
    std::fill(in.begin(), in.end(), 1.0f);
    state.run_step_rt();
    const TensorView out = state.output(0);
    ASSERT_EQ(out.values.size(), 2u);
    EXPECT_FLOAT_EQ(out.values[0], 9.0f);   // 1 + 3 + 5
    EXPECT_FLOAT_EQ(out.values[1], 12.0f);  // 2 + 4 + 6
  }
}

std::vector<std::uint8_t> serialise(const onnx::ModelProto& proto) {
  const std::string s = proto.SerializeAsString();
  return {s.begin(), s.end()};
}

// Shape(x) is {2, S, 4}, Gather takes the 2, and Concat makes the target {2, -1}. The -1 absorbs
// the rest, S * 4, so the output is {2, 4*S}, and adding a scalar keeps that shape. This resolves
// only if the integer values are followed through the sub-graph while S is still symbolic.
TEST(Analysis, NodesListedOutOfOrderAndShapeSubgraphsResolve) {
  // y = Reshape(x, Concat(Shape(x)[0], -1)) + 1, with the nodes reversed.
  OnnxBuilder b(13);
  b.input("x", {"2", "3", "4"});
  const auto shape = b.node("Shape", {"x"});
  const auto first = b.node("Gather", {shape, b.constant_i64("zero", {1}, {0})});
  const auto target = b.node("Concat", {first, b.constant_i64("rest", {1}, {-1})}, {OnnxBuilder::integer("axis", 0)});
  const auto flat = b.node("Reshape", {"x", target});
  b.output(b.node("Add", {flat, b.constant("one", {}, {1.0f})}));
  onnx::ModelProto proto;
  const auto bytes = b.bytes();
  ASSERT_TRUE(proto.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
  auto* nodes = proto.mutable_graph()->mutable_node();
  // Add now comes first and Shape last, so each node stands before the ones it reads from, and the
  // runtime has to sort them itself.
  std::reverse(nodes->begin(), nodes->end());
  auto model = Model::load_bytes(serialise(proto));
  ASSERT_TRUE(model) << model.error().chain();
  const Dim s = model->symbol("S");
  // Puts the symbol in place of the 3 that the file declares for axis 1.
  ASSERT_TRUE(model->set_input_fact(0, {2, s, 4}));
  auto typed = model->analyse();
  ASSERT_TRUE(typed) << typed.error().chain();
  EXPECT_EQ(to_string(typed->output_shape(0)), "2, 4*S");
}


// A small valid model, x + c, with one node and one initializer; the cases below address both by
// index 0. The two f32 values of c need 8 bytes.
onnx::ModelProto one_initializer_model() {
  OnnxBuilder b(13);
  b.input("x", {"2"});
  b.output(b.node("Add", {"x", b.constant("c", {2}, {1.0f, 2.0f})}));
  onnx::ModelProto proto;
  const auto bytes = b.bytes();
  proto.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
  return proto;
}

// Each case breaks one thing in a newly built model and expects a given text in the error chain,
// so that a refusal for some other reason does not pass.
TEST(Loading, RefusesUnsafeOrMalformedModelsWithClearErrors) {
  struct Case {
    std::string name;
    std::function<void(onnx::ModelProto&)> corrupt;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"ExternalData",
       [](onnx::ModelProto& m) {
         auto* t = m.mutable_graph()->mutable_initializer(0);
         // The inline data is removed so that the external reference is the tensor's only source.
         t->clear_raw_data();
         t->set_data_location(onnx::TensorProto::EXTERNAL);
         auto* e = t->add_external_data();
         e->set_key("location");
         e->set_value("/etc/passwd");
       },
       "external tensor data is not allowed"},
      {"RawDataShorterThanDims",
       [](onnx::ModelProto& m) { m.mutable_graph()->mutable_initializer(0)->set_raw_data(std::string(4, '\0')); },
       "raw data holds 4 bytes"},
      {"HugeDims",
       [](onnx::ModelProto& m) {
         auto* t = m.mutable_graph()->mutable_initializer(0);
         // 2^40 floats would take 4 TiB while the tensor still carries two values, so the declared
         // size alone has to be refused.
         t->set_dims(0, std::int64_t{1} << 40);
       },
       "tensor too large"},
      {"NegativeDims", [](onnx::ModelProto& m) { m.mutable_graph()->mutable_initializer(0)->set_dims(0, -3); },
       "negative dimension"},
      {"UnknownOperator", [](onnx::ModelProto& m) { m.mutable_graph()->mutable_node(0)->set_op_type("Frobnicate"); },
       "unsupported operator Frobnicate"},
      {"OtherDomain", [](onnx::ModelProto& m) { m.mutable_graph()->mutable_node(0)->set_domain("com.example"); },
       "operator domain com.example"},
      {"NoOperatorSet", [](onnx::ModelProto& m) { m.clear_opset_import(); }, "no standard operator set"},
  };
  for (const Case& c : cases) {
    onnx::ModelProto proto = one_initializer_model();
    c.corrupt(proto);
    auto model = Model::load_bytes(serialise(proto));
    std::string error;
    // A broken model may be refused by the parser or only by analysis; both count, as long as the
    // text appears in the chain.
    if (!model) {
      error = model.error().chain();
    } else {
      auto typed = model->analyse();
      // Stops here if the model was accepted, since there would be no error to read.
      ASSERT_FALSE(typed) << c.name;
      error = typed.error().chain();
    }
    EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << error;
  }
  const std::vector<std::uint8_t> garbage{0xff, 0xff, 0xff, 0x0f, 0x12};
  EXPECT_FALSE(Model::load_bytes(garbage));
  auto missing = Model::load_file("/nonexistent/speaker_resnet34.onnx");
  ASSERT_FALSE(missing);
  // This is the system's text for ENOENT, which load_file puts beneath its own message.
  EXPECT_NE(missing.error().chain().find("No such file"), std::string::npos);
}

}  // namespace
}  // namespace orvena::nn
