// Transpose by a permutation (default: reversed axes).
#include <numeric>

#include "nn/detail/kernel_util.h"
#include "nn/detail/ops.h"
#include "nn/detail/shape_util.h"

namespace orvena::nn::detail {
namespace {

// Entry i names the input axis that becomes output axis i. The right length, no entry out of range
// and no duplicate together prove that each axis occurs once.
Expected<std::vector<std::int64_t>> permutation(const Node& node, std::size_t rank) {
  std::vector<std::int64_t> perm(rank);
  if (auto p = node.ints_attr("perm")) {
    perm = *p;
  } else {
    // Counting up from the back gives {2, 1, 0} for rank 3.
    std::iota(perm.rbegin(), perm.rend(), 0);
  }
  if (perm.size() != rank) return Error("perm does not match the rank");
  std::vector<bool> seen(rank, false);
  for (std::int64_t p : perm) {
    if (p < 0 || p >= static_cast<std::int64_t>(rank) || seen[p]) return Error("perm is not a permutation");
    seen[p] = true;
  }
  return perm;
}

Status infer_transpose(InferContext& ctx) {
  const Value& in = ctx.input(0);
  auto perm = permutation(ctx.node, in.shape.size());
  if (!perm) return ctx.error(perm.error().message());
  Shape out;
  for (std::int64_t p : *perm) out.push_back(in.shape[p]);
  ctx.set_output(0, in.type, out);
  if (in.type == DType::F32) return {};
  // Integers are permuted here, during inference, and only as constants; f32 values have returned
  // above and are moved by the kernel.
  if (!in.constant) return ctx.error("transposing run-time integers is not supported");
  const auto& shape = in.constant->shape;
  const auto strides = strides_of(shape);
  const auto dims = *concrete(out);
  const auto out_strides = strides_of(dims);
  Constant c;
  c.type = in.type;
  c.shape = dims;
  for (std::int64_t flat = 0; flat < product(dims); ++flat) {
    // Splits the output index into coordinates and weighs each with the stride of the input axis
    // it came from. For shape {2, 3} and perm {1, 0}, flat 3 is output position (1, 1), so the
    // offset is 1 × 1 + 1 × 3 = 4.
    std::int64_t offset = 0, rest = flat;
    for (std::size_t i = 0; i < dims.size(); ++i) {
      offset += (rest / out_strides[i]) * strides[(*perm)[i]];
      rest %= out_strides[i];
    }
    c.ints.push_back(in.constant->ints[offset]);
  }
  ctx.output(0).constant = std::move(c);
  return {};
}

Status pulse_transpose(PulseContext& ctx) {
  const Value& in = ctx.input(0);
  auto perm = permutation(ctx.node, in.shape.size());
  Value& out = ctx.output(0);
  for (std::size_t i = 0; i < perm->size(); ++i) {
    // Time moves to the output axis that reads it: time on axis 1 with perm {1, 0, 2} ends up on
    // axis 0.
    if ((*perm)[i] == in.time_axis) out.time_axis = static_cast<int>(i);
  }
  out.delay = std::max<std::int64_t>(in.delay, 0);
  return {};
}

Expected<std::unique_ptr<Kernel>> build_transpose(BuildContext& ctx) {
  const Binding in = ctx.inputs[0];
  const Binding out = ctx.outputs[0];
  auto perm = permutation(ctx.node, in.shape.size());
  if (!perm) return std::move(perm).error();
  const auto in_strides = strides_of(in.shape);
  std::vector<std::int64_t> strides;
  // Input strides in output axis order, so that walking the output in sequence fetches the
  // permuted elements.
  for (std::int64_t p : *perm) strides.push_back(in_strides[p]);
  return strided_copy_kernel(in, out, strides, 0);
}

}  // namespace

void register_transpose(OpTable& table) { table.add({"Transpose", infer_transpose, pulse_transpose, build_transpose}); }

}  // namespace orvena::nn::detail
