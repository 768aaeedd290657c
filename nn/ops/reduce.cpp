// ReduceMax, ReduceSum, ReduceMean over given axes (attribute, or input for
// ReduceSum from opset 13), keepdims and noop_with_empty_axes.
#include <algorithm>
#include <limits>
#include <set>

#include "nn/detail/axes.h"
#include "nn/detail/kernel_util.h"
#include "nn/detail/ops.h"
#include "nn/detail/shape_util.h"

namespace orvena::nn::detail {
namespace {

// Reduces an f32 tensor by maximum, sum or mean over a set of axes. reduced_axes turns the node's
// axes into one normalised set, and shape inference, the streaming rule and the kernel builder
// each call it, so they agree on which axes go. The kernel fills the output with the start value
// of the reduction, then walks the input once and folds each element into its output cell; the
// mean is a sum that is scaled at the end.
enum class ReduceKind { Max, Sum, Mean };

// The reduced axes, or nullopt for "none: the output is the input".
Expected<std::optional<std::set<std::int64_t>>> reduced_axes(const Node& node, const Graph& graph, std::size_t rank) {
  auto axes = read_axes(node, graph, 1);
  if (!axes) return std::move(axes).error();
  std::set<std::int64_t> out;
  // Missing and empty axes are treated alike: either the reduction is a no-op, or it covers the
  // full rank, {0, 1, 2} for rank 3.
  if (!*axes || (*axes)->empty()) {
    if (node.int_attr("noop_with_empty_axes", 0) != 0) return std::optional<std::set<std::int64_t>>();
    for (std::size_t i = 0; i < rank; ++i) out.insert(static_cast<std::int64_t>(i));
    return std::optional(out);
  }
  for (std::int64_t a : **axes) {
    auto n = normalize_axis(a, static_cast<std::int64_t>(rank));
    if (!n) return Error("axis out of range");
    // The set merges repeats, so 1 and -2 on rank 3 count as one axis.
    out.insert(*n);
  }
  return std::optional(out);
}

Status infer_reduce(InferContext& ctx) {
  const Value& in = ctx.input(0);
  if (in.type != DType::F32) return ctx.error("expects an f32 input");
  auto axes = reduced_axes(ctx.node, ctx.graph, in.shape.size());
  if (!axes) return ctx.error(axes.error().message());
  const bool keep = ctx.node.int_attr("keepdims", 1) != 0;
  Shape out;
  for (std::size_t i = 0; i < in.shape.size(); ++i) {
    if (!*axes || !(*axes)->count(static_cast<std::int64_t>(i))) {
      out.push_back(in.shape[i]);
    } else if (keep) {
      out.push_back(Dim(1));
    }
  }
  ctx.set_output(0, DType::F32, out);
  return {};
}

Status pulse_reduce(PulseContext& ctx) {
  const Value& in = ctx.input(0);
  auto axes = reduced_axes(ctx.node, ctx.graph, in.shape.size());
  if (!axes) return ctx.error(axes.error().message());
  int axis = in.time_axis;
  if (*axes) {
    if ((*axes)->count(in.time_axis)) return ctx.error("reduces over the time axis");
    if (ctx.node.int_attr("keepdims", 1) == 0) {
      // Without keepdims each reduced axis before time disappears and shifts it left: with time
      // axis 2 and axes {1}, time moves to 1.
      axis -= static_cast<int>(std::count_if((*axes)->begin(), (*axes)->end(), [&](std::int64_t a) { return a < in.time_axis; }));
    }
  }
  ctx.output(0).time_axis = axis;
  ctx.output(0).delay = std::max<std::int64_t>(in.delay, 0);
  return {};
}

template <ReduceKind kind>
Expected<std::unique_ptr<Kernel>> build_reduce(BuildContext& ctx) {
  const Binding in = ctx.inputs[0];
  const Binding out = ctx.outputs[0];
  Graph scratch;
  Node node = ctx.node;
  // reduced_axes looks its axes up in a graph, so the bound constant goes into a scratch graph and
  // a copy of the node is pointed at it; ctx.node stays as it was.
  if (ctx.constants.size() > 1 && ctx.constants[1]) node.inputs[1] = scratch.add_constant("axes", *ctx.constants[1]);
  auto axes = reduced_axes(node, scratch, in.shape.size());
  if (!axes) return std::move(axes).error();
  if (in.shape.size() > kMaxRank) return ctx.error("rank above 8");
  // Walk the input; the output stride is 0 along reduced axes.
  std::vector<std::int64_t> kept(in.shape);
  std::int64_t reduced_count = 1;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (!*axes || (*axes)->count(static_cast<std::int64_t>(i))) {
      if (*axes) {
        // For [2, 3] reduced over axis 1, kept becomes [2, 1] and reduced_count 3. A no-op leaves
        // kept equal to the input shape and the count at 1.
        reduced_count *= kept[i];
        kept[i] = 1;
      }
    }
  }
  const std::vector<std::vector<std::int64_t>> shapes{kept};
  const auto walk = BroadcastWalk::make(in.shape, shapes);
  const std::int64_t out_n = out.count();
  return make_kernel([in, out, walk, out_n, reduced_count](float* arena) {
    const float* x = in.read(arena);
    float* y = arena + out.offset;
    // The walk only accumulates into y, so every run has to reset it first.
    std::fill_n(y, out_n, kind == ReduceKind::Max ? -std::numeric_limits<float>::infinity() : 0.0f);
    walk.for_each_row([&](auto off, std::int64_t count, auto inner) {
      float* row = y + off[0];
      for (std::int64_t i = 0; i < count; ++i) {
        // Where the output step along the row is 0, each i lands on row[0] and the whole row folds
        // into one cell.
        float& acc = row[i * inner[0]];
        if constexpr (kind == ReduceKind::Max) {
          acc = std::max(acc, x[i]);
        } else {
          acc += x[i];
        }
      }
      // x simply advances, so this depends on the walk visiting rows in the input's memory order.
      x += count;
    });
    if constexpr (kind == ReduceKind::Mean) {
      // As many as reduced_count input values were summed into each output cell.
      const float scale = 1.0f / static_cast<float>(reduced_count);
      for (std::int64_t i = 0; i < out_n; ++i) y[i] *= scale;
    } else {
      (void)reduced_count;
    }
  });
}

}  // namespace

void register_reduce_ops(OpTable& table) {
  table.add({"ReduceMax", infer_reduce, pulse_reduce, build_reduce<ReduceKind::Max>});
  table.add({"ReduceSum", infer_reduce, pulse_reduce, build_reduce<ReduceKind::Sum>});
  table.add({"ReduceMean", infer_reduce, pulse_reduce, build_reduce<ReduceKind::Mean>});
}

}  // namespace orvena::nn::detail
