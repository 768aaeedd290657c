// Pad in constant mode. A front pad of the time axis streams as zero history
// for the consumer (delay shrinks); a negative front pad crops (delay grows).
#include <algorithm>
#include <limits>

#include "nn/detail/axes.h"
#include "nn/detail/kernel_util.h"
#include "nn/detail/ops.h"
#include "nn/detail/shape_util.h"

namespace orvena::nn::detail {
namespace {

// [begin_0 … begin_n−1, end_0 … end_n−1]: the `pads` input (opset 11) or attribute.
Expected<std::vector<std::int64_t>> read_pads(const Node& node, const std::vector<const Constant*>& constants,
                                              std::size_t rank) {
  std::vector<std::int64_t> pads;
  // The attribute wins over the input. pulse_pad depends on this order when it replaces the pads.
  if (auto a = node.ints_attr("pads")) {
    pads = *a;
  } else if (constants.size() > 1 && constants[1]) {
    auto ints = concrete_ints(*constants[1]);
    if (!ints) return Error("pads must be known integers");
    pads = *ints;
  } else {
    return Error("pads must be known at analysis");
  }
  // Callers read entry i + rank for each axis without a check of their own.
  if (pads.size() != 2 * rank) return Error("pads does not match the rank");
  return pads;
}

// A constant third input that holds an f32 value wins over the `value` attribute, which defaults
// to 0.
float pad_value(const Node& node, const std::vector<const Constant*>& constants) {
  if (constants.size() > 2 && constants[2] && !constants[2]->f32.empty()) return constants[2]->f32[0];
  return node.float_attr("value", 0.0f);
}

// Keeps one entry per input, null where no constant is known, so that read_pads and pad_value can
// look inputs up by position.
std::vector<const Constant*> constants_of(const InferContext& ctx) {
  std::vector<const Constant*> c;
  for (std::size_t i = 0; i < ctx.input_count(); ++i) c.push_back(ctx.constant(i));
  return c;
}

Status check_mode(const Node& node) {
  if (node.string_attr("mode", "constant") != "constant") return Error("only constant padding is supported");
  // With axes given, pads may cover just some of the dimensions, while read_pads expects a pair
  // for each one.
  if (node.has_input(3)) return Error("the axes input of Pad is not supported");
  return {};
}

Status infer_pad(InferContext& ctx) {
  if (auto s = check_mode(ctx.node); !s) return s;
  const Value& in = ctx.input(0);
  if (in.type != DType::F32) return ctx.error("expects an f32 input");
  auto pads = read_pads(ctx.node, constants_of(ctx), in.shape.size());
  if (!pads) return ctx.error(pads.error().message());
  Shape out = in.shape;
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Negative pads crop: an axis of 5 with pads 2 and -1 becomes 6.
    out[i] = out[i] + Dim((*pads)[i] + (*pads)[i + out.size()]);
    // A symbolic length cannot be checked here; a known length may shrink to 0 but not below.
    if (!out[i].is_symbolic() && out[i].value() < 0) return ctx.error("pads remove more than the axis holds");
  }
  ctx.set_output(0, DType::F32, out);
  return {};
}

Status pulse_pad(PulseContext& ctx) {
  const Value& in = ctx.input(0);
  std::vector<const Constant*> constants;
  for (std::size_t i = 0; i < ctx.node.inputs.size(); ++i) {
    // Same layout as constants_of, with null for an absent or non-constant input.
    constants.push_back(ctx.node.has_input(i) && ctx.input(i).constant ? &*ctx.input(i).constant : nullptr);
  }
  auto pads = read_pads(ctx.node, constants, in.shape.size());
  if (!pads) return ctx.error(pads.error().message());
  const std::size_t rank = in.shape.size();
  const std::int64_t front = (*pads)[in.time_axis];
  // The front pad is streamed as zero history, which can stand for zeros only. Crops and pads on
  // other axes are free of this limit.
  if (front > 0 && pad_value(ctx.node, constants) != 0.0f) return ctx.error("a time pad with a value other than 0");
  Value& out = ctx.output(0);
  out.time_axis = in.time_axis;
  // With an input delay of 3, a front pad of 2 leaves 1 and a crop of 2 gives 5. The result may go
  // below 0 and is not clamped.
  out.delay = in.delay - front;
  // A crop uses up leading zeros first and stops at 0: 3 zeros with a crop of 2 leave 1, with a
  // crop of 5 none.
  out.leading_zeros = front > 0 ? in.leading_zeros + front : std::max<std::int64_t>(in.leading_zeros + front, 0);
  // The lowest value there is, so no input delay can fall below it.
  ctx.min_input_delay[0] = std::numeric_limits<std::int64_t>::min();
  // One frame in, one frame out: the time entries go.
  (*pads)[in.time_axis] = 0;
  (*pads)[in.time_axis + rank] = 0;
  // The changed pads go into a new constant, not into the one they were read from, which other
  // nodes may use too.
  Constant c;
  c.type = DType::I64;
  c.shape = {static_cast<std::int64_t>(pads->size())};
  c.ints.assign(pads->begin(), pads->end());
  Node& node = ctx.node;
  const int id = ctx.graph.add_constant(ctx.graph.unique_name(node.name + ".pads"), std::move(c));
  // The attribute has to go, because read_pads prefers it and build_pad would otherwise apply the
  // old time pads to every pulse.
  node.attributes.erase(std::remove_if(node.attributes.begin(), node.attributes.end(),
                                       [](const Attribute& a) { return a.name == "pads"; }),
                        node.attributes.end());
  // A node that had its pads as an attribute may have no second input slot yet.
  if (node.inputs.size() < 2) node.inputs.resize(2, kNoValue);
  node.inputs[1] = id;
  return {};
}

Expected<std::unique_ptr<Kernel>> build_pad(BuildContext& ctx) {
  const Binding in = ctx.inputs[0];
  const Binding out = ctx.outputs[0];
  auto pads = read_pads(ctx.node, ctx.constants, in.shape.size());
  if (!pads) return std::move(pads).error();
  const float value = pad_value(ctx.node, ctx.constants);
  const std::size_t rank = in.shape.size();
  if (rank > kMaxRank) return ctx.error("rank above 8");
  // Walk the output; map each position to the input or to the pad value.
  const auto in_strides = strides_of(in.shape);
  const auto out_strides = strides_of(out.shape);
  std::vector<std::int64_t> begin(pads->begin(), pads->begin() + static_cast<std::ptrdiff_t>(rank));
  const std::int64_t n = out.count();
  const std::vector<std::int64_t> in_shape = in.shape;
  // A scalar counts as a single row of width 1.
  const std::int64_t width = out.shape.empty() ? 1 : out.shape.back();
  const std::int64_t in_width = in_shape.empty() ? 1 : in_shape.back();
  // Front pad of the last axis; negative when it crops.
  const std::int64_t shift = begin.empty() ? 0 : begin.back();
  // Output columns that come from the input: [lo, hi).
  const std::int64_t lo = std::clamp<std::int64_t>(shift, 0, width);
  // An input width of 4 with pads 2 and 1 gives width 7, lo 2 and hi 6; with pads -1 and 0 it
  // gives width 3, lo 0 and hi 3. Using lo as the lower bound keeps the range from turning
  // negative when the crop removes the whole input row.
  const std::int64_t hi = std::clamp<std::int64_t>(shift + in_width, lo, width);
  // Row by row: the position of a row in the input is worked out once, its
  // inside part copied and the rest filled.
  return make_kernel([in, out, n, value, begin, in_strides, out_strides, in_shape, width, lo, hi, shift](float* arena) {
    const float* x = in.read(arena);
    float* y = arena + out.offset;
    const std::size_t outer_rank = in_shape.empty() ? 0 : in_shape.size() - 1;
    // If the last axis is empty, n is 0 too, so a step of 0 cannot loop forever.
    for (std::int64_t row = 0; row < n; row += width) {
      std::int64_t rest = row, offset = 0;
      bool inside = true;
      for (std::size_t i = 0; i < outer_rank; ++i) {
        // Splits the row's start into one output coordinate per outer axis and subtracts the front
        // pad. For an output of [4, 7] with a front pad of 1, row = 14 is output row 2 and input
        // row 1.
        const std::int64_t idx = rest / out_strides[i] - begin[i];
        rest %= out_strides[i];
        // Being outside on one outer axis makes the whole row padding, so the remaining axes need
        // no look.
        if (idx < 0 || idx >= in_shape[i]) {
          inside = false;
          break;
        }
        offset += idx * in_strides[i];
      }
      float* dst = y + row;
      if (!inside) {
        std::fill_n(dst, width, value);
        continue;
      }
      std::fill(dst, dst + lo, value);
      // Subtracting shift turns output columns into input columns. In the examples for hi, pads 2
      // and 1 copy input columns 0 to 3, and pads -1 and 0 copy columns 1 to 3.
      std::copy(x + offset + (lo - shift), x + offset + (hi - shift), dst + lo);
      std::fill(dst + hi, dst + width, value);
    }
  });
}

}  // namespace

void register_pad(OpTable& table) { table.add({"Pad", infer_pad, pulse_pad, build_pad}); }

}  // namespace orvena::nn::detail
