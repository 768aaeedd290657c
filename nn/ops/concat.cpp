// Concat along one axis; integer constants (shape vectors) fold.
#include <cstring>

#include "nn/detail/kernel_util.h"
#include "nn/detail/ops.h"
#include "nn/detail/pulse_rules.h"
#include "nn/detail/shape_util.h"

namespace orvena::nn::detail {
namespace {

// Joins tensors by interleaving contiguous blocks: for each combination of the indices before the
// axis, one block from every input in turn. Inference sums the extents along the axis, requires
// all others to match, and joins integer constants itself, while float data is left to the kernel.
// The streaming rule and the kernel builder both read the axis again and dereference it unchecked,
// relying on inference having accepted it.
Status infer_concat(InferContext& ctx) {
  if (ctx.input_count() == 0) return ctx.error("expects inputs");
  const Value& first = ctx.input(0);
  const auto rank = static_cast<std::int64_t>(first.shape.size());
  auto axis = normalize_axis(ctx.node.int_attr("axis", 0), rank);
  if (!axis) return ctx.error("axis out of range");
  Shape out = first.shape;
  // The axis extent starts at 0 because the loop adds every input, the first included: [2, 3] and
  // [2, 5] on axis 1 give 0 + 3 + 5 = 8.
  out[*axis] = Dim(0);
  bool all_constant = true;
  for (std::size_t i = 0; i < ctx.input_count(); ++i) {
    const Value& in = ctx.input(i);
    if (in.type != first.type || in.shape.size() != first.shape.size()) return ctx.error("inputs differ in type or rank");
    for (std::int64_t d = 0; d < rank; ++d) {
      if (d != *axis && !(in.shape[d] == first.shape[d])) return ctx.error("inputs differ outside the axis");
    }
    out[*axis] = out[*axis] + in.shape[*axis];
    all_constant = all_constant && in.constant;
  }
  ctx.set_output(0, first.type, out);
  if (first.type == DType::F32) return {};
  if (!all_constant) return ctx.error("concatenating run-time integers is not supported");
  Constant c;
  c.type = first.type;
  // Dereferenced untested: this relies on constant inputs having concrete shapes.
  c.shape = *concrete(out);
  std::int64_t outer = 1;
  for (std::int64_t d = 0; d < *axis; ++d) outer *= c.shape[d];
  for (std::int64_t o = 0; o < outer; ++o) {
    for (std::size_t i = 0; i < ctx.input_count(); ++i) {
      const Constant& in = *ctx.input(i).constant;
      // Elements this input gives per outer step: for [2, 3] joined on axis 1, outer is 2 and
      // block is 6 / 2 = 3.
      const std::int64_t block = in.element_count() / std::max<std::int64_t>(outer, 1);
      if (block == 0) continue;
      c.ints.insert(c.ints.end(), in.ints.begin() + o * block, in.ints.begin() + (o + 1) * block);
    }
  }
  ctx.output(0).constant = std::move(c);
  return {};
}

// Off the time axis, a join combines the same frames of each input, so the elementwise rule can do
// the rest.
Status pulse_concat(PulseContext& ctx) {
  const auto rank = static_cast<std::int64_t>(ctx.input(0).shape.size());
  const std::int64_t axis = *normalize_axis(ctx.node.int_attr("axis", 0), rank);
  for (std::size_t i = 0; i < ctx.node.inputs.size(); ++i) {
    const Value& in = ctx.input(i);
    if (!is_streaming(in)) return ctx.error("joins streaming and non-streaming inputs");
    if (in.time_axis == axis) return ctx.error("concat along the time axis");
  }
  return pulse_elementwise(ctx);
}

Expected<std::unique_ptr<Kernel>> build_concat(BuildContext& ctx) {
  const auto rank = static_cast<std::int64_t>(ctx.outputs[0].shape.size());
  const std::int64_t axis = *normalize_axis(ctx.node.int_attr("axis", 0), rank);
  std::int64_t outer = 1;
  for (std::int64_t d = 0; d < axis; ++d) outer *= ctx.outputs[0].shape[d];
  struct Part {
    Binding in;
    std::int64_t block;
  };
  std::vector<Part> parts;
  // An empty leading dimension makes outer 0; the test avoids dividing by it, and the kernel's
  // loop then never runs.
  for (const Binding& b : ctx.inputs) parts.push_back({b, outer ? b.count() / outer : 0});
  const Binding out = ctx.outputs[0];
  return make_kernel([parts, out, outer](float* arena) {
    float* y = arena + out.offset;
    for (std::int64_t o = 0; o < outer; ++o) {
      for (const Part& p : parts) {
        // With blocks of 3 and 5, step o = 1 reads from offsets 3 and 5 and writes at 8 and 11, so
        // the output fills front to back without gaps.
        std::memcpy(y, p.in.read(arena) + o * p.block, sizeof(float) * p.block);
        y += p.block;
      }
    }
  });
}

}  // namespace

void register_concat(OpTable& table) { table.add({"Concat", infer_concat, pulse_concat, build_concat}); }

}  // namespace orvena::nn::detail
