// Softmax: over one axis from opset 13, over the flattened trailing axes
// before it.
#include <algorithm>
#include <cmath>
#include <limits>

#include "nn/detail/kernel_util.h"
#include "nn/detail/ops.h"
#include "nn/detail/shape_util.h"

namespace orvena::nn::detail {
namespace {

// Before opset 13 the flattening starts at axis 1; from 13 on the last axis alone is normalised.
std::int64_t default_axis(const Graph& graph) { return graph.opset >= 13 ? -1 : 1; }

Status infer_softmax(InferContext& ctx) {
  const Value& in = ctx.input(0);
  if (in.type != DType::F32) return ctx.error("expects an f32 input");
  if (!normalize_axis(ctx.node.int_attr("axis", default_axis(ctx.graph)), static_cast<std::int64_t>(in.shape.size()))) {
    return ctx.error("axis out of range");
  }
  // build_softmax takes both the flattening and its default axis from this attribute, so inference
  // has to run before it.
  ctx.node.set_int("nn.flatten", ctx.graph.opset < 13 ? 1 : 0);
  ctx.set_output(0, DType::F32, in.shape);
  return {};
}

Status pulse_softmax(PulseContext& ctx) {
  const Value& in = ctx.input(0);
  const auto rank = static_cast<std::int64_t>(in.shape.size());
  const std::int64_t axis = *normalize_axis(ctx.node.int_attr("axis", default_axis(ctx.graph)), rank);
  const bool flatten = ctx.node.int_attr("nn.flatten", 0) != 0;
  // Flattening normalises `axis` and all axes behind it together. With axis 1 and time on axis 2,
  // the flattened form would sum over frames and is refused, while the single-axis form passes.
  if (in.time_axis == axis || (flatten && in.time_axis > axis)) return ctx.error("normalises over the time axis");
  ctx.output(0).time_axis = in.time_axis;
  ctx.output(0).delay = std::max<std::int64_t>(in.delay, 0);
  return {};
}

// Splits the shape into outer × len × inner around the axis. For {2, 3, 4} and axis 1 that is 2 ×
// 3 × 4, or 2 × 12 × 1 when flattened.
Expected<std::unique_ptr<Kernel>> build_softmax(BuildContext& ctx) {
  const Binding in = ctx.inputs[0];
  const Binding out = ctx.outputs[0];
  const auto& s = in.shape;
  const auto rank = static_cast<std::int64_t>(s.size());
  // The node keeps the opset's default axis through nn.flatten's presence.
  const bool flatten = ctx.node.int_attr("nn.flatten", 0) != 0;
  const std::int64_t axis = *normalize_axis(ctx.node.int_attr("axis", flatten ? 1 : -1), rank);
  std::int64_t outer = 1, len = 1, inner = 1;
  for (std::int64_t i = 0; i < axis; ++i) outer *= s[i];
  if (flatten) {
    for (std::int64_t i = axis; i < rank; ++i) len *= s[i];
  } else {
    len = s[axis];
    for (std::int64_t i = axis + 1; i < rank; ++i) inner *= s[i];
  }
  return make_kernel([in, out, outer, len, inner](float* arena) {
    const float* x = in.read(arena);
    float* y = arena + out.offset;
    for (std::int64_t o = 0; o < outer; ++o) {
      for (std::int64_t j = 0; j < inner; ++j) {
        // Neighbours along the axis lie `inner` floats apart, so each (o, j) pair picks one group
        // to normalise.
        const float* xr = x + o * len * inner + j;
        float* yr = y + o * len * inner + j;
        // Subtracting the peak leaves the quotients unchanged but makes the largest exponent 0, so
        // finite inputs cannot overflow exp. {1000, 1001} becomes exp(-1) and 1, giving about 0.27
        // and 0.73.
        float peak = -std::numeric_limits<float>::infinity();
        for (std::int64_t i = 0; i < len; ++i) peak = std::max(peak, xr[i * inner]);
        float sum = 0.0f;
        for (std::int64_t i = 0; i < len; ++i) {
          yr[i * inner] = std::exp(xr[i * inner] - peak);
          sum += yr[i * inner];
        }
        for (std::int64_t i = 0; i < len; ++i) yr[i * inner] /= sum;
      }
    }
  });
}

}  // namespace

void register_softmax(OpTable& table) { table.add({"Softmax", infer_softmax, pulse_softmax, build_softmax}); }

}  // namespace orvena::nn::detail
