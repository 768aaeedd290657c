/*
 * Checks that a model fed one frame at a time gives the same outputs as one run over the whole
 * sequence. The whole run comes first, and its state is kept: its input buffers supply the
 * streamed frames and its outputs are the reference. Each streamed output is matched to the
 * reference frame that lies its delay earlier. Errors from analysis, pulsing or planning are
 * returned, while differences are reported in the result for the caller to judge.
 */
#include "nn/testing/streaming.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace orvena::nn::testing {
namespace {

// A row-major shape split around one axis. For [1, 4, 10, 8] and axis 2 it holds outer 4, frames
// 10 and inner 8, and element (o, t, k) lies at (o * frames + t) * inner + k.
struct Layout {
  std::int64_t outer = 1, frames = 1, inner = 1;
};

Layout layout(std::span<const std::int64_t> shape, std::size_t axis) {
  Layout l;
  for (std::size_t i = 0; i < axis; ++i) l.outer *= shape[i];
  l.frames = shape[axis];
  for (std::size_t i = axis + 1; i < shape.size(); ++i) l.inner *= shape[i];
  return l;
}

// Gives the first symbolic axis. The result is used as an index, so each streamed input's shape
// must have one.
int time_axis_of(const Shape& shape) {
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i].is_symbolic()) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

Expected<StreamingComparison> compare_streaming(const Model& model, const std::vector<StreamingInput>& inputs,
                                                std::int64_t frames, std::int64_t tail, unsigned seed) {
  // The whole sequence.
  Model whole = model;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    Shape fixed = inputs[i].shape;
    for (Dim& d : fixed) d = Dim(d.at(frames));
    if (auto s = whole.set_input_fact(i, fixed); !s) return std::move(s).error();
  }
  auto whole_typed = whole.analyse();
  if (!whole_typed) return std::move(whole_typed).error();
  // This plan is left unoptimised while the streamed one is optimised, so the comparison covers
  // the optimiser as well.
  auto whole_plan = whole_typed->plan();
  if (!whole_plan) return std::move(whole_plan).error();
  RunState whole_state = whole_plan->make_state();
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    for (float& v : whole_state.input(i).values) v = normal(rng);
  }
  whole_state.run_step_rt();

  // Frame by frame.
  Model streamed = model;
  Dim s = streamed.symbol("S");
  (void)s;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (auto st = streamed.set_input_fact(i, inputs[i].shape); !st) return std::move(st).error();
  }
  auto typed = streamed.analyse();
  if (!typed) return std::move(typed).error();
  auto pulsed = typed->pulse(Dim::affine(1, 0));
  if (!pulsed) return std::move(pulsed).error();
  if (auto st = pulsed->optimise(); !st) return std::move(st).error();
  auto plan = pulsed->plan();
  if (!plan) return std::move(plan).error();
  RunState state = plan->make_state();

  StreamingComparison result;
  std::int64_t max_delay = 0;
  for (std::size_t o = 0; o < plan->output_count(); ++o) {
    result.delays.push_back(plan->output_delay(o));
    max_delay = std::max(max_delay, plan->output_delay(o));
  }
  // The extra steps let the most delayed output deliver its last frames. With 20 frames and a
  // delay of 3, step 22 yields frame 19; inputs past the end are zero.
  for (std::int64_t step = 0; step < frames + max_delay; ++step) {
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      const int axis = time_axis_of(inputs[i].shape);
      const TensorView src{whole_state.input(i).values, whole_state.input(i).shape};
      const Layout l = layout(src.shape, static_cast<std::size_t>(axis));
      auto dst = state.input(i).values;
      for (std::int64_t o = 0; o < l.outer; ++o) {
        for (std::int64_t k = 0; k < l.inner; ++k) {
          dst[o * l.inner + k] = step < frames ? src.values[(o * l.frames + step) * l.inner + k] : 0.0f;
        }
      }
    }
    state.run_step_rt();
    for (std::size_t o = 0; o < plan->output_count(); ++o) {
      const std::int64_t t = step - plan->output_delay(o);
      // Skips the steps before an output's first real frame and the last tail frames: 20 frames
      // with a tail of 2 compare t from 0 to 17.
      if (t < 0 || t >= frames - tail) continue;
      const TensorView whole_out = whole_state.output(o);
      const TensorView frame = state.output(o);
      int axis = -1;
      // Finds the time axis as the one whose size differs: [1, 4, 20] against [1, 4, 1] gives axis
      // 2.
      for (std::size_t a = 0; a < whole_out.shape.size(); ++a) {
        if (whole_out.shape[a] != frame.shape[a]) axis = static_cast<int>(a);
      }
      if (axis < 0) {
        // One frame in the whole run too: the time axis is the one of size 1
        // that both share; take the first such axis.
        for (std::size_t a = 0; a < frame.shape.size(); ++a) {
          if (frame.shape[a] == 1) {
            axis = static_cast<int>(a);
            break;
          }
        }
      }
      const Layout l = layout(whole_out.shape, static_cast<std::size_t>(axis));
      for (std::int64_t a = 0; a < l.outer; ++a) {
        for (std::int64_t k = 0; k < l.inner; ++k) {
          const float expected = whole_out.values[(a * l.frames + t) * l.inner + k];
          const float got = frame.values[a * l.inner + k];
          result.max_difference = std::max(result.max_difference, std::fabs(expected - got));
          // std::max keeps its first argument when the second is NaN, so a NaN on one side needs
          // this test to show. NaN on both sides counts as equal.
          if (std::isnan(expected) != std::isnan(got)) result.max_difference = INFINITY;
        }
      }
      // Counted per output, so a step that compares two outputs adds 2.
      ++result.compared_frames;
    }
  }
  return result;
}

}  // namespace orvena::nn::testing
