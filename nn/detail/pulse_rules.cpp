/*
 * Works out the time axis and delay of an operator's outputs from those of its inputs. A rule does
 * not insert delays itself: it states the least delay it needs per input, and the pulse pass adds
 * the nodes and calls it again.
 */
#include "nn/detail/pulse_rules.h"

#include <algorithm>

namespace orvena::nn::detail {

bool is_streaming(const Value& v) { return v.time_axis >= 0; }

Status pulse_same_axis(PulseContext& ctx) {
  const Value& in = ctx.input(0);
  Value& out = ctx.output(0);
  out.time_axis = in.time_axis;
  // An input with a negative delay is first raised to 0 by the default minimum, so the output
  // never runs ahead.
  out.delay = std::max<std::int64_t>(in.delay, 0);
  return {};
}

Status pulse_elementwise(PulseContext& ctx) {
  const Node& node = ctx.node;
  Value& out = ctx.output(0);
  const std::size_t out_rank = out.shape.size();
  int axis = -1;
  std::int64_t delay = 0;
  for (std::size_t i = 0; i < node.inputs.size(); ++i) {
    if (node.inputs[i] == kNoValue) continue;
    const Value& in = ctx.input(i);
    if (!is_streaming(in)) continue;
    // Shapes align at their last axis, so axis 0 of a rank 2 input is axis 2 of a rank 4 output.
    const int mapped = static_cast<int>(in.time_axis + (out_rank - in.shape.size()));
    if (axis >= 0 && mapped != axis) return ctx.error("inputs stream along different axes");
    axis = mapped;
    delay = std::max(delay, in.delay);
  }
  for (std::size_t i = 0; i < node.inputs.size(); ++i) {
    if (node.inputs[i] == kNoValue) continue;
    const Value& in = ctx.input(i);
    if (is_streaming(in)) {
      ctx.min_input_delay[i] = delay;
      continue;
    }
    // The time axis as this input counts it, negative when the input has too few axes to reach it.
    // With time on axis 2 of 4, a rank 1 input gives -1 and broadcasts over time.
    const std::int64_t at = axis - static_cast<std::int64_t>(out_rank - in.shape.size());
    if (at >= 0 && !(in.shape[at] == Dim(1))) return ctx.error("a non-streaming input spans the time axis");
  }
  out.time_axis = axis;
  out.delay = delay;
  for (std::size_t k = 1; k < node.outputs.size(); ++k) {
    if (node.outputs[k] == kNoValue) continue;
    ctx.output(k).time_axis = axis;
    ctx.output(k).delay = delay;
  }
  return {};
}

}  // namespace orvena::nn::detail
