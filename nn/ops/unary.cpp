// Element-wise maps of one f32 input: Relu, Sigmoid, Tanh, Exp, Log, Sqrt,
// Abs, Neg, Reciprocal, Floor, Ceil, Clip. Integer inputs of Abs and Neg fold.
#include <algorithm>
#include <cmath>
#include <limits>

#include "nn/detail/kernel_util.h"
#include "nn/detail/ops.h"
#include "nn/detail/pulse_rules.h"
#include "nn/kernels/activations.h"

namespace orvena::nn::detail {
namespace {

// Shared by the maps below, since an element-wise map keeps the shape; infer_clip adds its own
// check and then ends here.
Status infer_unary(InferContext& ctx) {
  if (!ctx.has_input(0)) return ctx.error("expects an input");
  if (ctx.input(0).type != DType::F32) return ctx.error("expects an f32 input");
  ctx.set_output(0, DType::F32, ctx.input(0).shape);
  return {};
}

// Taking the functor's own type rather than a function pointer lets the compiler inline f into the
// loop. The functor is captured by value, so bounds such as Clip's live on in the kernel.
template <class F>
Expected<std::unique_ptr<Kernel>> map_kernel(const BuildContext& ctx, F f) {
  const Binding in = ctx.inputs[0];
  const Binding out = ctx.outputs[0];
  const std::int64_t n = out.count();
  return make_kernel([in, out, n, f](float* arena) {
    const float* x = in.read(arena);
    float* y = arena + out.offset;
    for (std::int64_t i = 0; i < n; ++i) y[i] = f(x[i]);
  });
}

// `expr` is pasted into the lambda's body and must therefore refer to its argument as `x`.
#define ORVENA_NN_UNARY(fn_name, expr)                                          \
  Expected<std::unique_ptr<Kernel>> fn_name(BuildContext& ctx) {                \
    return map_kernel(ctx, [](float x) noexcept -> float { return expr; });    \
  }

// A NaN fails the comparison and comes out as 0.
ORVENA_NN_UNARY(build_relu, x > 0.0f ? x : 0.0f)
ORVENA_NN_UNARY(build_exp, std::exp(x))
ORVENA_NN_UNARY(build_log, std::log(x))
ORVENA_NN_UNARY(build_sqrt, std::sqrt(x))
ORVENA_NN_UNARY(build_abs, std::fabs(x))
ORVENA_NN_UNARY(build_neg, -x)
ORVENA_NN_UNARY(build_reciprocal, 1.0f / x)
ORVENA_NN_UNARY(build_floor, std::floor(x))
ORVENA_NN_UNARY(build_ceil, std::ceil(x))
#undef ORVENA_NN_UNARY

// Sigmoid and tanh take the vector kernels: a decoder's output layer maps
// hundreds of values every step.
template <void (*F)(const float*, float*, std::int64_t) noexcept>
Expected<std::unique_ptr<Kernel>> build_vector_map(BuildContext& ctx) {
  const Binding in = ctx.inputs[0];
  const Binding out = ctx.outputs[0];
  const std::int64_t n = out.count();
  // F works on the whole buffer in one call. It is a template argument, so the kernel stores no
  // function pointer, and its noexcept type rejects a function that may throw.
  return make_kernel([in, out, n](float* arena) { F(in.read(arena), arena + out.offset, n); });
}

// Clip bounds: attributes before opset 11, optional constant inputs after.
Status infer_clip(InferContext& ctx) {
  // Input 0 is the data. A bound that is left out, such as min when only max is given, is skipped
  // here and keeps its default in build_clip.
  for (std::size_t i = 1; i < ctx.input_count(); ++i) {
    if (ctx.has_input(i) && !ctx.constant(i)) return ctx.error("Clip bounds must be constants");
  }
  return infer_unary(ctx);
}

Expected<std::unique_ptr<Kernel>> build_clip(BuildContext& ctx) {
  // A missing bound becomes infinite and leaves its side open. Constant inputs, min at index 1 and
  // max at index 2, win over the attributes.
  float lo = ctx.node.float_attr("min", -std::numeric_limits<float>::infinity());
  float hi = ctx.node.float_attr("max", std::numeric_limits<float>::infinity());
  if (ctx.constants.size() > 1 && ctx.constants[1]) lo = ctx.constants[1]->f32.at(0);
  if (ctx.constants.size() > 2 && ctx.constants[2]) hi = ctx.constants[2]->f32.at(0);
  // The upper bound is applied last and wins if the two cross: lo 6 and hi 2 turn 4 into 6, then
  // 2. A NaN input fails both comparisons and passes through.
  return map_kernel(ctx, [lo, hi](float x) noexcept { return std::min(std::max(x, lo), hi); });
}

}  // namespace

// These maps treat each element alone, so no frame depends on another: all share pulse_same_axis
// and register no state function.
void register_unary_ops(OpTable& table) {
  table.add({"Relu", infer_unary, pulse_same_axis, build_relu});
  table.add({"Sigmoid", infer_unary, pulse_same_axis, build_vector_map<kernels::sigmoid>});
  table.add({"Tanh", infer_unary, pulse_same_axis, build_vector_map<kernels::tanh>});
  table.add({"Exp", infer_unary, pulse_same_axis, build_exp});
  table.add({"Log", infer_unary, pulse_same_axis, build_log});
  table.add({"Sqrt", infer_unary, pulse_same_axis, build_sqrt});
  table.add({"Abs", infer_unary, pulse_same_axis, build_abs});
  table.add({"Neg", infer_unary, pulse_same_axis, build_neg});
  table.add({"Reciprocal", infer_unary, pulse_same_axis, build_reciprocal});
  table.add({"Floor", infer_unary, pulse_same_axis, build_floor});
  table.add({"Ceil", infer_unary, pulse_same_axis, build_ceil});
  table.add({"Clip", infer_clip, pulse_same_axis, build_clip});
}

}  // namespace orvena::nn::detail
