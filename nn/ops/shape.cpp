// Shape and Cast. Shape turns a tensor's dims into an integer constant, S
// included, which is how shape sub-graphs fold.
#include <algorithm>
#include <cmath>

#include "nn/detail/kernel_util.h"
#include "nn/detail/ops.h"
#include "nn/detail/pulse_rules.h"
#include "nn/detail/shape_util.h"

namespace orvena::nn::detail {
namespace {

// Infers Shape and Cast, which are settled at analysis and have no build function. infer_shape
// writes the requested range of dims into an I64 constant, where symbolic dims stay symbolic.
// infer_cast passes a tensor of unchanged integer or f32 type on, and otherwise converts a
// constant element by element. In infer_shape, start is clamped before end because it is the lower
// limit of end, so the length is never negative: for [2, 3, 4], start 1 and end -1 give {3}.
Status infer_shape(InferContext& ctx) {
  const Shape& shape = ctx.input(0).shape;
  const auto rank = static_cast<std::int64_t>(shape.size());
  std::int64_t start = ctx.node.int_attr("start", 0);
  std::int64_t end = ctx.node.int_attr("end", rank);
  if (start < 0) start += rank;
  if (end < 0) end += rank;
  start = std::clamp<std::int64_t>(start, 0, rank);
  end = std::clamp<std::int64_t>(end, start, rank);
  Constant c;
  c.type = DType::I64;
  c.shape = {end - start};
  c.ints.assign(shape.begin() + start, shape.begin() + end);
  ctx.set_output(0, DType::I64, {Dim(end - start)});
  ctx.output(0).constant = std::move(c);
  return {};
}

// The default covers 6 and 7, the only other values infer_cast lets through.
DType dtype_of_onnx(std::int64_t to) {
  switch (to) {
    case 1: return DType::F32;
    case 9: return DType::Bool;
    default: return DType::I64;
  }
}

Status infer_cast(InferContext& ctx) {
  const std::int64_t to = ctx.node.int_attr("to", 0);
  if (to != 1 && to != 6 && to != 7 && to != 9) return ctx.error("Cast to element type " + std::to_string(to) + " is not supported");
  const DType target = dtype_of_onnx(to);
  const Value& in = ctx.input(0);
  ctx.set_output(0, target, in.shape);
  // A run-time tensor can pass only here, as no value changes. Bool to Bool goes on to the
  // constant path.
  if (target == in.type && target != DType::Bool) {
    if (in.constant) ctx.output(0).constant = in.constant;
    return {};
  }
  const Constant* c = ctx.constant(0);
  if (!c) return ctx.error("casts between element types need a constant input");
  Constant out;
  out.type = target;
  out.shape = c->shape;
  if (target == DType::F32) {
    if (!c->is_concrete()) return ctx.error("cannot cast a symbolic dimension to f32");
    for (Dim d : c->ints) out.f32.push_back(static_cast<float>(d.value()));
  } else if (in.type == DType::F32) {
    for (float f : c->f32) {
      if (!std::isfinite(f)) return ctx.error("cannot cast a non-finite value to an integer");
      const auto v = static_cast<std::int64_t>(f);
      // Bool tests the float itself, not the truncated v: 0.5 becomes 1 as a bool but 0 as an
      // integer.
      out.ints.push_back(Dim(target == DType::Bool ? (f != 0.0f) : v));
    }
  } else {
    for (Dim d : c->ints) {
      if (target == DType::Bool && d.is_symbolic()) return ctx.error("cannot cast a symbolic dimension to bool");
      out.ints.push_back(target == DType::Bool ? Dim(d.value() != 0) : d);
    }
  }
  ctx.output(0).constant = std::move(out);
  return {};
}

}  // namespace

void register_shape_ops(OpTable& table) {
  table.add({"Shape", infer_shape, nullptr, nullptr});
  table.add({"Cast", infer_cast, pulse_same_axis, nullptr, nullptr, true});
}

}  // namespace orvena::nn::detail
