// Gather with constant indices along one axis of f32 data or of a known
// integer constant (shape sub-graphs).
#include <cstring>

#include "nn/detail/axes.h"
#include "nn/detail/kernel_util.h"
#include "nn/detail/ops.h"
#include "nn/detail/shape_util.h"

namespace orvena::nn::detail {
namespace {

// Picks slices of the data along one axis, in the order the constant indices list them.
// infer_gather works out the output shape and, for data that is not f32, computes the result at
// once as a constant; f32 data is copied at run time by the kernel from build_gather. Both copies
// take their extents and indices from plan_gather, so they share one offset formula. pulse_gather
// only moves the time axis to its place in the output.
struct GatherPlan {
  // Data of shape [2, 5, 3] gathered on axis 1 gives outer 2, axis_len 5 and inner 3.
  std::int64_t outer = 1, axis_len = 1, inner = 1;
  std::vector<std::int64_t> indices;  // normalised
};

Expected<GatherPlan> plan_gather(const Node& node, const std::vector<std::int64_t>& data_shape,
                                 const Constant& indices_constant) {
  const auto rank = static_cast<std::int64_t>(data_shape.size());
  auto axis = normalize_axis(node.int_attr("axis", 0), rank);
  if (!axis) return Error("axis out of range");
  auto indices = concrete_ints(indices_constant);
  if (!indices) return Error("indices must be known integers");
  GatherPlan p;
  for (std::int64_t i = 0; i < *axis; ++i) p.outer *= data_shape[i];
  p.axis_len = data_shape[*axis];
  for (std::int64_t i = *axis + 1; i < rank; ++i) p.inner *= data_shape[i];
  for (std::int64_t index : *indices) {
    // Negative indices count from the end: with axis_len 5, -1 becomes 4, while -6 and 5 are
    // errors. The copy loops index without a check and rely on this.
    if (index < -p.axis_len || index >= p.axis_len) return Error("index " + std::to_string(index) + " out of range");
    p.indices.push_back(index < 0 ? index + p.axis_len : index);
  }
  return p;
}

Status infer_gather(InferContext& ctx) {
  const Value& data = ctx.input(0);
  const Constant* indices = ctx.constant(1);
  if (!indices) return ctx.error("indices must be known at analysis");
  const auto rank = static_cast<std::int64_t>(data.shape.size());
  auto axis = normalize_axis(ctx.node.int_attr("axis", 0), rank);
  if (!axis) return ctx.error("axis out of range");
  Shape out(data.shape.begin(), data.shape.begin() + *axis);
  // The index shape takes the place of the gathered axis; a scalar index adds nothing, so the rank
  // drops by one.
  for (std::int64_t d : indices->shape) out.push_back(Dim(d));
  out.insert(out.end(), data.shape.begin() + *axis + 1, data.shape.end());
  ctx.set_output(0, data.type, out);
  if (data.type != DType::F32) {
    if (!data.constant) return ctx.error("gathering run-time integers is not supported");
    // Has to pass before concrete(out) is dereferenced unchecked below.
    if (auto n = checked_count(out); !n) return std::move(n).error();
    auto p = plan_gather(ctx.node, data.constant->shape, *indices);
    if (!p) return std::move(p).error();
    Constant c;
    c.type = data.type;
    c.shape = *concrete(out);
    for (std::int64_t o = 0; o < p->outer; ++o) {
      for (std::int64_t index : p->indices) {
        // With shape [2, 5, 3] on axis 1, o = 1 and index 4 start at (1 * 5 + 4) * 3 = 27 and copy
        // elements 27 to 29.
        const auto* src = &data.constant->ints[(o * p->axis_len + index) * p->inner];
        c.ints.insert(c.ints.end(), src, src + p->inner);
      }
    }
    ctx.output(0).constant = std::move(c);
  }
  return {};
}

Status pulse_gather(PulseContext& ctx) {
  const Value& data = ctx.input(0);
  const auto rank = static_cast<std::int64_t>(data.shape.size());
  // Dereferenced without a check because infer_gather rejects an axis out of range.
  const std::int64_t axis = *normalize_axis(ctx.node.int_attr("axis", 0), rank);
  if (axis == data.time_axis) return ctx.error("gather along the time axis");
  const auto index_rank = static_cast<std::int64_t>(ctx.input(1).shape.size());
  Value& out = ctx.output(0);
  // An axis behind the gathered one shifts by index_rank - 1: [2, 5, T] gathered on axis 0 with a
  // scalar index moves time from axis 2 to axis 1.
  out.time_axis = static_cast<int>(data.time_axis < axis ? data.time_axis : data.time_axis + index_rank - 1);
  out.delay = std::max<std::int64_t>(data.delay, 0);
  return {};
}

Expected<std::unique_ptr<Kernel>> build_gather(BuildContext& ctx) {
  auto p = plan_gather(ctx.node, ctx.inputs[0].shape, *ctx.constants[1]);
  if (!p) return std::move(p).error();
  const Binding in = ctx.inputs[0];
  const Binding out = ctx.outputs[0];
  return make_kernel([in, out, p = std::move(*p)](float* arena) {
    const float* x = in.read(arena);
    float* y = arena + out.offset;
    for (std::int64_t o = 0; o < p.outer; ++o) {
      for (std::int64_t index : p.indices) {
        std::memcpy(y, x + (o * p.axis_len + index) * p.inner, sizeof(float) * p.inner);
        // Slices are written back to back, so a repeated index simply copies its slice again.
        y += p.inner;
      }
    }
  });
}

}  // namespace

void register_gather(OpTable& table) { table.add({"Gather", infer_gather, pulse_gather, build_gather}); }

}  // namespace orvena::nn::detail
