// The shape-only operators: Reshape, Flatten, Squeeze, Unsqueeze, Identity,
// Dropout (inference). Their output shares the input's buffer.
#include <algorithm>
#include <limits>
#include <set>

#include "nn/detail/axes.h"
#include "nn/detail/ops.h"
#include "nn/detail/pulse_rules.h"
#include "nn/detail/shape_util.h"

namespace orvena::nn::detail {
namespace {

// Infers output shapes for operators that change a tensor's dims but not its values. Each infer
// function works out the new dims and ends in finish, which sets the output and carries a known
// constant over under its new shape. Arithmetic on symbolic dims can fail, and the infer functions
// report that as an error. For streaming, one shared rule, pulse_reshape, relocates the time axis
// and leaves the timing alone. product_of gives 1 for an empty range, on which infer_flatten
// relies when its axis is at either end.
std::optional<Dim> product_of(const Shape& shape, std::size_t begin, std::size_t end) {
  Dim p(1);
  for (std::size_t i = begin; i < end; ++i) {
    auto next = multiply(p, shape[i]);
    if (!next) return std::nullopt;
    p = *next;
  }
  return p;
}

// The output keeps the input's data: fold it along when the input is known.
Status finish(InferContext& ctx, Shape shape) {
  const Value& in = ctx.input(0);
  ctx.set_output(0, in.type, shape);
  if (in.constant) {
    // The element values are copied untouched and only the dims are replaced, so callers must pass
    // a shape with the same element count.
    Constant c = *in.constant;
    auto dims = concrete(shape);
    if (!dims) return ctx.error("a constant cannot take a symbolic shape");
    c.shape = *dims;
    ctx.output(0).constant = std::move(c);
  }
  return {};
}

// Resolves the target in two passes: the first settles the 0 entries and finds the -1, the second
// multiplies the settled dims, and the result is divided into the total or compared with it. For
// input [2, 3, 4] and target {0, -1}, the 0 becomes 2, known is 2, total is 24 and the -1 becomes
// 12.
Status infer_reshape(InferContext& ctx) {
  const Shape& in = ctx.input(0).shape;
  const Constant* target = ctx.constant(1);
  if (!target || target->type == DType::F32) return ctx.error("the target shape must be known integers at analysis");
  const bool allow_zero = ctx.node.int_attr("allowzero", 0) != 0;
  Shape out(target->ints.begin(), target->ints.end());
  int infer_at = -1;
  for (std::size_t i = 0; i < out.size(); ++i) {
    // A symbolic entry is a real dimension, not a 0 or -1 marker, so it is kept as it is.
    if (out[i].is_symbolic()) continue;
    const std::int64_t v = out[i].value();
    // With allowzero set, a 0 passes through every branch and stays a dimension of size 0.
    if (v == 0 && !allow_zero) {
      if (i >= in.size()) return ctx.error("a 0 in the target shape has no input dimension to copy");
      out[i] = in[i];
    } else if (v == -1) {
      if (infer_at >= 0) return ctx.error("more than one -1 in the target shape");
      infer_at = static_cast<int>(i);
    } else if (v < 0) {
      return ctx.error("negative dimension in the target shape");
    }
  }
  auto total = product_of(in, 0, in.size());
  if (!total) return ctx.error("cannot reshape a tensor with two symbolic dimensions");
  Dim known(1);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // This entry still holds the -1 marker, which must not enter the product.
    if (static_cast<int>(i) == infer_at) continue;
    auto next = multiply(known, out[i]);
    if (!next) return ctx.error("cannot reshape to two symbolic dimensions");
    known = *next;
  }
  if (infer_at >= 0) {
    auto rest = divide(*total, known);
    if (!rest) return ctx.error("cannot infer -1 of the target shape from " + to_string(in));
    out[infer_at] = *rest;
  } else if (!(known == *total)) {
    return ctx.error("cannot reshape " + to_string(in) + " to " + to_string(out));
  }
  return finish(ctx, std::move(out));
}

Status infer_flatten(InferContext& ctx) {
  const Shape& in = ctx.input(0).shape;
  const auto rank = static_cast<std::int64_t>(in.size());
  std::int64_t axis = ctx.node.int_attr("axis", 1);
  if (axis < 0) axis += rank;
  // The axis may equal the rank, which leaves inner as the empty product 1. For [2, 3, 4], axis 1
  // gives [2, 12] and axis -1 gives [6, 4].
  if (axis < 0 || axis > rank) return ctx.error("axis out of range");
  auto outer = product_of(in, 0, static_cast<std::size_t>(axis));
  auto inner = product_of(in, static_cast<std::size_t>(axis), in.size());
  if (!outer || !inner) return ctx.error("cannot flatten two symbolic dimensions together");
  return finish(ctx, {*outer, *inner});
}

Status infer_squeeze(InferContext& ctx) {
  const Shape& in = ctx.input(0).shape;
  auto axes = read_axes(ctx.node, ctx.graph, 1);
  if (!axes) return std::move(axes).error();
  std::set<std::int64_t> drop;
  // Axes that are given must name dims of size 1, and an empty list drops nothing. Only when the
  // axes are missing altogether are the dims of size 1 searched for.
  if (*axes) {
    for (std::int64_t a : **axes) {
      auto n = normalize_axis(a, static_cast<std::int64_t>(in.size()));
      if (!n) return ctx.error("axis out of range");
      if (!(in[*n] == Dim(1))) return ctx.error("cannot squeeze an axis whose size is not 1");
      drop.insert(*n);
    }
  } else {
    for (std::size_t i = 0; i < in.size(); ++i) {
      if (in[i] == Dim(1)) drop.insert(static_cast<std::int64_t>(i));
    }
  }
  Shape out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (!drop.count(static_cast<std::int64_t>(i))) out.push_back(in[i]);
  }
  return finish(ctx, std::move(out));
}

Status infer_unsqueeze(InferContext& ctx) {
  const Shape& in = ctx.input(0).shape;
  auto axes = read_axes(ctx.node, ctx.graph, 1);
  if (!axes) return std::move(axes).error();
  if (!*axes) return ctx.error("Unsqueeze needs axes");
  // Axes count in the output's rank, not the input's: [3, 4] with axes {0, -1} has output rank 4,
  // so they mean 0 and 3 and give [1, 3, 4, 1].
  const auto rank = static_cast<std::int64_t>(in.size() + (*axes)->size());
  std::set<std::int64_t> added;
  for (std::int64_t a : **axes) {
    auto n = normalize_axis(a, rank);
    // Refusing repeats keeps the loop below in range: it takes one input dim for each position not
    // in added, and those number in.size() only if the axes are distinct.
    if (!n || !added.insert(*n).second) return ctx.error("axes out of range or repeated");
  }
  Shape out;
  std::size_t next = 0;
  for (std::int64_t i = 0; i < rank; ++i) out.push_back(added.count(i) ? Dim(1) : in[next++]);
  return finish(ctx, std::move(out));
}

Status infer_identity(InferContext& ctx) { return finish(ctx, ctx.input(0).shape); }

// Dropout at inference is an identity; training mode and the mask are not.
Status infer_dropout(InferContext& ctx) {
  // Without this input the node counts as inference; when present, it must be a known 0.
  if (ctx.has_input(2)) {
    const Constant* training = ctx.constant(2);
    if (!training || training->ints.empty()) return ctx.error("training_mode must be known at analysis");
    if (training->ints[0] != Dim(0)) return ctx.error("training mode is not supported");
  }
  if (ctx.node.outputs.size() > 1 && ctx.node.outputs[1] != kNoValue) return ctx.error("the mask output of Dropout is not supported");
  return finish(ctx, ctx.input(0).shape);
}

Status pulse_reshape(PulseContext& ctx) {
  const Value& in = ctx.input(0);
  Value& out = ctx.output(0);
  auto axis = reshaped_time_axis(in.shape, in.time_axis, out.shape);
  if (!axis) return ctx.error(axis.error().message());
  out.time_axis = *axis;
  // Regrouping dims moves no frame in time, so delay and leading zeros pass on and only the axis
  // index can change.
  out.delay = in.delay;
  out.leading_zeros = in.leading_zeros;
  // The lowest int64 sets no lower limit on the input's delay.
  ctx.min_input_delay[0] = std::numeric_limits<std::int64_t>::min();
  return {};
}

}  // namespace

// None of these has a build function, since there is nothing to compute: the input's data already
// is the result.
void register_reshape_ops(OpTable& table) {
  table.add({"Reshape", infer_reshape, pulse_reshape, nullptr, nullptr, true});
  table.add({"Flatten", infer_flatten, pulse_reshape, nullptr, nullptr, true});
  table.add({"Squeeze", infer_squeeze, pulse_reshape, nullptr, nullptr, true});
  table.add({"Unsqueeze", infer_unsqueeze, pulse_reshape, nullptr, nullptr, true});
  table.add({"Identity", infer_identity, pulse_reshape, nullptr, nullptr, true});
  table.add({"Dropout", infer_dropout, pulse_reshape, nullptr, nullptr, true});
}

}  // namespace orvena::nn::detail
