// Constant and ConstantOfShape: known at analysis, except a ConstantOfShape
// whose shape involves S, which fills its output at run time.
#include <algorithm>

#include "nn/detail/kernel_util.h"
#include "nn/detail/loader.h"
#include "nn/detail/ops.h"
#include "nn/detail/shape_util.h"

namespace orvena::nn::detail {
namespace {

// Turns constant nodes into values that later inference can read. Constant takes its data from the
// first supported attribute whose kind also matches, so its result is known as soon as inference
// succeeds. ConstantOfShape expands a single fill value over a shape given as a constant; if a
// dimension is still symbolic, only type and shape are set and a kernel writes the floats on each
// run.
Status infer_constant(InferContext& ctx) {
  const Node& node = ctx.node;
  Constant c;
  if (const Attribute* a = node.attribute("value"); a && a->kind == Attribute::Kind::Tensor) {
    c = Constant::from_tensor(a->tensor);
  } else if (const Attribute* a = node.attribute("value_float"); a && a->kind == Attribute::Kind::Float) {
    // Shape stays empty, making this a scalar, and the type is left at its default, which must be
    // F32.
    c.f32 = {a->f};
  } else if (const Attribute* a = node.attribute("value_floats"); a && a->kind == Attribute::Kind::Floats) {
    c.f32 = a->floats;
    c.shape = {static_cast<std::int64_t>(a->floats.size())};
  } else if (const Attribute* a = node.attribute("value_int"); a && a->kind == Attribute::Kind::Int) {
    c.type = DType::I64;
    c.ints = {Dim(a->i)};
  } else if (const Attribute* a = node.attribute("value_ints"); a && a->kind == Attribute::Kind::Ints) {
    c.type = DType::I64;
    c.ints.assign(a->ints.begin(), a->ints.end());
    c.shape = {static_cast<std::int64_t>(a->ints.size())};
  } else {
    return ctx.error("Constant without a supported value attribute");
  }
  // The shape has to be read before the next line moves c away.
  ctx.set_output(0, c.type, Shape(c.shape.begin(), c.shape.end()));
  ctx.output(0).constant = std::move(c);
  return {};
}

Status infer_constant_of_shape(InferContext& ctx) {
  const Constant* shape = ctx.constant(0);
  // The shape tensor must be constant, but its entries may still be symbolic.
  if (!shape) return ctx.error("the shape must be known at analysis");
  if (shape->type != DType::I64 || shape->shape.size() != 1) return ctx.error("the shape must be a 1-D integer tensor");
  Constant fill;
  fill.f32 = {0.0f};
  if (const Attribute* a = ctx.node.attribute("value"); a && a->kind == Attribute::Kind::Tensor) {
    // Guarantees the element 0 that the fills below read.
    if (a->tensor.element_count() != 1) return ctx.error("value must hold one element");
    fill = Constant::from_tensor(a->tensor);
  }
  Shape out(shape->ints.begin(), shape->ints.end());
  for (Dim d : out) {
    // Only concrete dimensions can be tested for sign. Zero is accepted and gives an empty tensor.
    if (!d.is_symbolic() && d.value() < 0) return ctx.error("negative dimension");
  }
  ctx.set_output(0, fill.type, out);
  auto dims = concrete(out);
  if (!dims) {
    // Integers can't be deferred, since the kernel writes only floats into the arena.
    if (fill.type != DType::F32) return ctx.error("an integer fill needs a concrete shape");
    return {};
  }
  // The count is checked before it sizes an allocation; a shape of [2, 3] stores six copies of the
  // fill.
  auto count = checked_count(out);
  if (!count) return std::move(count).error();
  Constant c;
  c.type = fill.type;
  c.shape = *dims;
  if (fill.type == DType::F32) {
    c.f32.assign(static_cast<std::size_t>(*count), fill.f32[0]);
  } else {
    c.ints.assign(static_cast<std::size_t>(*count), fill.ints[0]);
  }
  ctx.output(0).constant = std::move(c);
  return {};
}

// Reads the fill again from the node, so its default of 0 has to stay the same as the one used in
// inference.
Expected<std::unique_ptr<Kernel>> build_constant_of_shape(BuildContext& ctx) {
  float value = 0.0f;
  if (const Attribute* a = ctx.node.attribute("value"); a && a->kind == Attribute::Kind::Tensor &&
                                                        !a->tensor.f32_values.empty()) {
    value = a->tensor.f32_values[0];
  }
  const Binding out = ctx.outputs[0];
  const std::int64_t n = out.count();
  return make_kernel([out, n, value](float* arena) { std::fill_n(arena + out.offset, n, value); });
}

}  // namespace

void register_constant_ops(OpTable& table) {
  // Neither a streaming rule nor a builder is given, because the output is a known constant
  // whenever inference succeeds.
  table.add({"Constant", infer_constant, nullptr, nullptr});
  table.add({"ConstantOfShape", infer_constant_of_shape, nullptr, build_constant_of_shape});
}

}  // namespace orvena::nn::detail
