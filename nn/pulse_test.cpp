// Streaming equivalence on small graphs of each time pattern, and refusals
// of what cannot stream.
#include <gtest/gtest.h>

#include <functional>

#include "nn/model.h"
#include "nn/testing/onnx_builder.h"
#include "nn/testing/streaming.h"

namespace orvena::nn {
namespace {

using testing::OnnxBuilder;
using testing::random_values;
// Marks the time axis in the case shapes; the test writes it as the symbol "S" in the graph's
// input.
const Dim S = Dim::affine(1, 0);

struct PatternCase {
  std::string name;
  std::function<void(OnnxBuilder&)> build;  // input "x", output set
  Shape input;
  // Steps by which the streamed output trails the whole graph: frame t is expected at step t +
  // delay.
  std::int64_t delay;
  std::int64_t tail;  // frames at the end whose whole-graph output saw end padding
};

// Pads axis 2 of a rank-4 tensor. ONNX lists all the front pads and then all the back ones, so
// time has entries 2 and 6. A negative front crops: (-2, 2) drops two frames and appends two, so
// output t is input t + 2. The counter keeps the names distinct when a graph pads twice.
std::string time_pad(OnnxBuilder& b, const std::string& x, std::int64_t front, std::int64_t back) {
  static int count = 0;
  const auto pads = b.constant_i64("pads" + std::to_string(count++), {8}, {0, 0, front, 0, 0, 0, back, 0});
  return b.node("Pad", {x, pads});
}

// ONNX stacks the weights of the two gates and the candidate state, hence 3 × hidden rows, and the
// bias holds one set for the input and one for the recurrence, hence 6 × hidden. Returns the first
// output, which has the hidden state of each step.
std::string gru(OnnxBuilder& b, const std::string& x, std::int64_t input, std::int64_t hidden, int lbr) {
  const auto w = b.constant("w", {1, 3 * hidden, input}, random_values(3 * hidden * input, 1, 0.5f));
  const auto r = b.constant("r", {1, 3 * hidden, hidden}, random_values(3 * hidden * hidden, 2, 0.5f));
  const auto bias = b.constant("b", {1, 6 * hidden}, random_values(6 * hidden, 3, 0.5f));
  return b.node_outputs("GRU", {x, w, r, bias},
                        {OnnxBuilder::integer("hidden_size", hidden), OnnxBuilder::integer("linear_before_reset", lbr)},
                        2)[0];
}

// The delays follow from how far each graph looks ahead in time. `tail` equals the delay in these
// cases, because the last frames of the whole graph are the ones that reach into the end padding.
const std::vector<PatternCase>& pattern_cases() {
  static const std::vector<PatternCase> cases = {
      {"CausalConv",
       [](OnnxBuilder& b) {
         // A time kernel of 3 behind two front frames sees t - 2 to t, so nothing has to wait. The
         // Conv's own pads touch only the last axis.
         const auto w = b.constant("w", {5, 4, 3, 3}, random_values(180, 1));
         b.output(b.node("Conv", {time_pad(b, "x", 2, 0), w},
                         {OnnxBuilder::ints("kernel_shape", {3, 3}), OnnxBuilder::ints("pads", {0, 1, 0, 1})}));
       },
       {1, 4, S, 8}, 0, 0},
      {"DilatedCausalConv",
       [](OnnxBuilder& b) {
         // Three taps at dilation 2 reach back (3 - 1) × 2 = 4 frames, which the front padding
         // covers in full.
         const auto w = b.constant("w", {3, 4, 3, 1}, random_values(36, 2));
         const auto bias = b.constant("bias", {3}, random_values(3, 3));
         b.output(b.node("Conv", {time_pad(b, "x", 4, 0), w, bias},
                         {OnnxBuilder::ints("kernel_shape", {3, 1}), OnnxBuilder::ints("dilations", {2, 1})}));
       },
       {1, 4, S, 8}, 0, 0},
      {"LookaheadPad",
       [](OnnxBuilder& b) {
         // The 1 × 1 kernel adds no time context; the whole delay of 2 comes from the crop, which
         // makes output t need input t + 2.
         const auto w = b.constant("w", {2, 4, 1, 1}, random_values(8, 4));
         b.output(b.node("Conv", {time_pad(b, "x", -2, 2), w}));
       },
       {1, 4, S, 8}, 2, 2},
      {"ConvWithOwnTimePadding",
       [](OnnxBuilder& b) {
         // Here the padding belongs to the Conv. One frame on each side of time lets output t see
         // t - 1 to t + 1, so it must wait one step, and the last frame reads padding.
         const auto w = b.constant("w", {3, 4, 3, 3}, random_values(108, 5));
         const auto bias = b.constant("bias", {3}, random_values(3, 6));
         b.output(b.node("Relu", {b.node("Conv", {"x", w, bias}, {OnnxBuilder::ints("pads", {1, 1, 1, 1})})}));
       },
       {1, 4, S, 8}, 1, 1},
      {"GruResetAfter", [](OnnxBuilder& b) { b.output(gru(b, "x", 6, 5, 1)); }, {S, 2, 6}, 0, 0},
      {"GruResetBefore", [](OnnxBuilder& b) { b.output(gru(b, "x", 6, 5, 0)); }, {S, 2, 6}, 0, 0},
      {"GruAfterLookahead",
       [](OnnxBuilder& b) {
         // Time is axis 0 here, so entries 0 and 3 crop the first frame and append one. The
         // whole-graph GRU starts on input frame 1; the streamed one matches only if the step
         // before that leaves no trace in its hidden state.
         const auto pads = b.constant_i64("pads", {6}, {-1, 0, 0, 1, 0, 0});
         b.output(gru(b, b.node("Pad", {"x", pads}), 6, 5, 1));
       },
       {S, 1, 6}, 1, 1},
      {"GroupedEinsum",
       [](OnnxBuilder& b) {
         // Each group g has its own 6 × 5 matrix. The index t is absent from the weights and kept
         // in the output, so frames do not mix.
         const auto w = b.constant("w", {4, 6, 5}, random_values(120, 7));
         b.output(b.node("Einsum", {"x", w}, {OnnxBuilder::text("equation", "btgi,gih->btgh")}));
       },
       {1, S, 4, 6}, 0, 0},
      {"ConvTransposeOnFrequency",
       [](OnnxBuilder& b) {
         // Kernel and stride are 1 along time, so one frame in gives one frame out. Only the last
         // axis grows, from 8 to 7 × 2 + 3 - 1 + 1 = 17.
         const auto w = b.constant("w", {4, 3, 1, 3}, random_values(36, 8));
         b.output(b.node("ConvTranspose", {"x", w},
                         {OnnxBuilder::ints("kernel_shape", {1, 3}), OnnxBuilder::ints("strides", {1, 2}),
                          OnnxBuilder::ints("pads", {0, 1, 0, 0}), OnnxBuilder::ints("output_padding", {0, 1})}));
       },
       {1, 4, S, 8}, 0, 0},
      {"BranchesOfDifferentDelayJoined",
       [](OnnxBuilder& b) {
         // One branch needs frame t + 2, while the other, with a kernel of 2 behind one front
         // frame, is ready at t. The sum is right only if the causal branch is held back two
         // steps, so the joined delay is the larger one.
         const auto ahead = time_pad(b, "x", -2, 2);
         const auto w = b.constant("w", {4, 4, 2, 1}, random_values(32, 9));
         const auto causal = b.node("Conv", {time_pad(b, "x", 1, 0), w});
         b.output(b.node("Add", {b.node("Relu", {ahead}), causal}));
       },
       {1, 4, S, 8}, 2, 2},
      {"SliceFromTheThirdFrame",
       [](OnnxBuilder& b) {
         // The huge end is clamped to the axis length, so the slice runs to the end whatever S is.
         // Padding two frames at the back restores the length; together they act as a lookahead of
         // 2.
         const auto starts = b.constant_i64("starts", {1}, {2});
         const auto ends = b.constant_i64("ends", {1}, {std::int64_t{1} << 40});
         const auto axes = b.constant_i64("axes", {1}, {1});
         const auto sliced = b.node("Slice", {"x", starts, ends, axes});
         const auto pads = b.constant_i64("pads", {6}, {0, 0, 0, 0, 2, 0});
         b.output(b.node("Pad", {sliced, pads}));
       },
       {2, S, 3}, 2, 2},
  };
  return cases;
}

class TimePatterns : public ::testing::TestWithParam<PatternCase> {};

// Builds the case's graph in memory, loads it and compares its streamed output with the
// whole-graph run.
TEST_P(TimePatterns, StepAtTPlusDelayEqualsWholeGraphAtT) {
  const PatternCase& c = GetParam();
  OnnxBuilder b(13);
  std::vector<std::string> dims;
  for (Dim d : c.input) dims.push_back(d.is_symbolic() ? "S" : std::to_string(d.value()));
  b.input("x", dims);
  c.build(b);
  auto model = Model::load_bytes(b.bytes());
  ASSERT_TRUE(model) << model.error().chain();
  model->symbol("S");
  auto result = testing::compare_streaming(*model, {{c.input}}, 100, c.tail, 11);
  ASSERT_TRUE(result) << result.error().chain();
  ASSERT_EQ(result->delays.size(), 1u);
  EXPECT_EQ(result->delays[0], c.delay);
  // Without this floor, a run that compared hardly any frames would still meet the tolerance
  // below.
  EXPECT_GE(result->compared_frames, 90);
  EXPECT_LT(result->max_difference, 1e-4f);
}

INSTANTIATE_TEST_SUITE_P(All, TimePatterns, ::testing::ValuesIn(pattern_cases()),
                         [](const auto& info) { return info.param.name; });

struct RefusalCase {
  std::string name;
  std::function<void(OnnxBuilder&)> build;
  std::string message;  // part of the error chain
};

class Refusals : public ::testing::TestWithParam<RefusalCase> {};

// Either stage may refuse the graph, so the error is taken from analysis if that fails, and
// otherwise from pulsing, which then must fail. Checking the text makes sure that the graph was
// refused for the intended reason.
TEST_P(Refusals, AnalysisOrPulsingFailsWithAClearError) {
  const RefusalCase& c = GetParam();
  OnnxBuilder b(13);
  b.input("x", {"1", "4", "S", "8"});
  c.build(b);
  auto model = Model::load_bytes(b.bytes());
  ASSERT_TRUE(model) << model.error().chain();
  const Dim s = model->symbol("S");
  ASSERT_TRUE(model->set_input_fact(0, {1, 4, s, 8}));
  auto typed = model->analyse();
  std::string error;
  if (!typed) {
    error = typed.error().chain();
  } else {
    auto pulsed = typed->pulse(s);
    ASSERT_FALSE(pulsed);
    error = pulsed.error().chain();
  }
  EXPECT_NE(error.find(c.message), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(
    All, Refusals,
    ::testing::Values(
        RefusalCase{"TimeMergedByReshape",
                    [](OnnxBuilder& b) {
                      // The -1 gathers channels, time and the last axis into one of size 4 × S ×
                      // 8, where a frame is no longer a slice along one axis.
                      const auto shape = b.constant_i64("shape", {2}, {1, -1});
                      b.output(b.node("Reshape", {"x", shape}));
                    },
                    "time axis"},
        RefusalCase{"TimeStride",
                    [](OnnxBuilder& b) {
                      // A stride of 2 along time yields one output frame for two input frames,
                      // which does not fit one frame per step.
                      const auto w = b.constant("w", {4, 4, 1, 1}, random_values(16, 1));
                      b.output(b.node("Conv", {"x", w}, {OnnxBuilder::ints("strides", {2, 1})}));
                    },
                    "stride"},
        RefusalCase{"ConcatAlongTime", [](OnnxBuilder& b) { b.output(b.node("Concat", {"x", "x"}, {OnnxBuilder::integer("axis", 2)})); },
                    "concat along the time axis"},
        RefusalCase{"ReduceOverTime",
                    [](OnnxBuilder& b) { b.output(b.node("ReduceMax", {"x"}, {OnnxBuilder::ints("axes", {2})})); },
                    "reduces over the time axis"}),
    [](const auto& info) { return info.param.name; });

// The GRU's second output is the hidden state after the last frame, which a stream never reaches.
// Analysis has to accept the graph, since the whole input has a last frame; only pulsing may
// refuse it.
TEST(Refusals, ReadingTheLastHiddenStateOfAStreamingGru) {
  OnnxBuilder b(13);
  b.input("x", {"S", "1", "6"});
  // Without a bias input; 15 rows are 3 × the hidden size of 5.
  const auto w = b.constant("w", {1, 15, 6}, random_values(90, 1));
  const auto r = b.constant("r", {1, 15, 5}, random_values(75, 2));
  const auto outputs = b.node_outputs("GRU", {"x", w, r}, {OnnxBuilder::integer("hidden_size", 5)}, 2);
  b.output(b.node("Relu", {outputs[1]}));
  auto model = Model::load_bytes(b.bytes());
  ASSERT_TRUE(model) << model.error().chain();
  const Dim s = model->symbol("S");
  ASSERT_TRUE(model->set_input_fact(0, {s, 1, 6}));
  auto typed = model->analyse();
  ASSERT_TRUE(typed) << typed.error().chain();
  auto pulsed = typed->pulse(s);
  ASSERT_FALSE(pulsed);
  EXPECT_NE(pulsed.error().chain().find("has no streaming form"), std::string::npos) << pulsed.error().chain();
}

}  // namespace
}  // namespace orvena::nn
