// Slice with known starts, ends, axes and steps (inputs from opset 10,
// attributes before). Along the time axis it streams as a delay.
#include <algorithm>
#include <limits>

#include "nn/detail/axes.h"
#include "nn/detail/kernel_util.h"
#include "nn/detail/ops.h"
#include "nn/detail/shape_util.h"

namespace orvena::nn::detail {
namespace {

// Slices a tensor by start, end and step per axis, for shapes, integer constants, streams and
// run-time data. read_slice gathers the parameters into one SliceAxis per sliced axis, and resolve
// turns each into a start and a length for a given dim. infer_slice sets the output shape and
// folds integer constants, while build_slice expresses the slice as a base offset plus strides for
// a copy kernel. pulse_slice takes the time axis out of the node, turns its start into delay and
// leaves the other axes to be sliced as before.
struct SliceAxis {
  std::int64_t axis;
  Dim start, end;
  std::int64_t step;
};

// "To the end" as exporters write it: any end at or past 2^31.
constexpr std::int64_t kEndOfAxis = std::int64_t{1} << 31;

// The attribute wins over the input when both exist, which matters to pulse_slice when it rewrites
// a node. A parameter found in neither place comes back empty, and read_slice then applies its
// defaults.
Expected<std::vector<Dim>> dims_of(const Node& node, const Graph& graph, std::size_t input, std::string_view attr) {
  if (auto a = node.ints_attr(attr)) return std::vector<Dim>(a->begin(), a->end());
  if (!node.has_input(input)) return std::vector<Dim>();
  const Value& v = graph.values[node.inputs[input]];
  if (!v.constant || v.constant->type == DType::F32) return Error("slice parameters must be known integers");
  return v.constant->ints;
}

Expected<std::vector<SliceAxis>> read_slice(const Node& node, const Graph& graph, std::size_t rank) {
  auto starts = dims_of(node, graph, 1, "starts");
  auto ends = dims_of(node, graph, 2, "ends");
  auto axes = dims_of(node, graph, 3, "axes");
  auto steps = dims_of(node, graph, 4, "steps");
  if (!starts) return std::move(starts).error();
  if (!ends) return std::move(ends).error();
  if (!axes) return std::move(axes).error();
  if (!steps) return std::move(steps).error();
  if (starts->size() != ends->size()) return Error("starts and ends differ in length");
  std::vector<SliceAxis> out;
  for (std::size_t i = 0; i < starts->size(); ++i) {
    // Without axes, the i-th pair applies to axis i. A list that is too short yields a value one
    // below the lowest valid axis, -4 for rank 3, so that the range check rejects it.
    Dim axis_dim = axes->empty() ? Dim(static_cast<std::int64_t>(i)) : (i < axes->size() ? (*axes)[i] : Dim(-1 - static_cast<std::int64_t>(rank)));
    // Steps default to 1, and a list that is too short yields 0, which is refused below.
    Dim step_dim = steps->empty() ? Dim(1) : (i < steps->size() ? (*steps)[i] : Dim(0));
    if (axis_dim.is_symbolic() || step_dim.is_symbolic()) return Error("symbolic axes or steps");
    auto axis = normalize_axis(axis_dim.value(), static_cast<std::int64_t>(rank));
    if (!axis) return Error("axis out of range");
    if (step_dim.value() == 0) return Error("step 0");
    out.push_back({*axis, (*starts)[i], (*ends)[i], step_dim.value()});
  }
  return out;
}

// Resolves start and length of one axis of dim `d`.
Expected<std::pair<Dim, Dim>> resolve(const SliceAxis& s, Dim d) {
  if (!d.is_symbolic() && !s.start.is_symbolic() && !s.end.is_symbolic()) {
    const std::int64_t n = d.value();
    std::int64_t start = s.start.value(), end = s.end.value();
    if (start < 0) start += n;
    if (end < 0) end += n;
    if (s.step > 0) {
      start = std::clamp<std::int64_t>(start, 0, n);
      end = std::clamp<std::int64_t>(end, 0, n);
      // Rounds up, since a last partial step still yields an element: start 1, end 10, step 2
      // gives (9 + 1) / 2 = 5. An end past the axis was already cut to n, so a huge end needs no
      // special case here.
      const std::int64_t len = end > start ? (end - start + s.step - 1) / s.step : 0;
      return std::pair{Dim(start), Dim(len)};
    }
    start = std::clamp<std::int64_t>(start, 0, n - 1);
    // Going backwards, end is exclusive on the low side, so it may reach -1 to include element 0.
    // With n 5, start -1, end -6 and step -2, start is 4, end is -1 and the length is (5 + 2 - 1)
    // / 2 = 3: elements 4, 2, 0.
    end = std::clamp<std::int64_t>(end, -1, n - 1);
    const std::int64_t len = start > end ? (start - end + (-s.step) - 1) / (-s.step) : 0;
    return std::pair{Dim(start), Dim(len)};
  }
  // From here on some bound or the dim is symbolic, so nothing can be clamped and the length is
  // plainly end minus start. For a symbolic dim S, start 2 with an open end gives S - 2.
  if (s.step != 1) return Error("a strided slice of a symbolic dimension");
  Dim start = s.start;
  if (!start.is_symbolic() && start.value() < 0) start = d + start;
  Dim end = s.end;
  if (!end.is_symbolic()) {
    if (end.value() >= kEndOfAxis) {
      end = d;
    } else if (end.value() < 0) {
      end = d + end;
    }
  }
  return std::pair{start, end - start};
}

Status infer_slice(InferContext& ctx) {
  const Value& data = ctx.input(0);
  auto axes = read_slice(ctx.node, ctx.graph, data.shape.size());
  if (!axes) return ctx.error(axes.error().message());
  Shape out = data.shape;
  for (const SliceAxis& s : *axes) {
    auto r = resolve(s, data.shape[s.axis]);
    if (!r) return ctx.error(r.error().message());
    out[s.axis] = r->second;
  }
  ctx.set_output(0, data.type, out);
  // Run-time data is only supported as f32, so the shape is enough here; other types must be
  // constants and are folded below.
  if (data.type == DType::F32) return {};
  if (!data.constant) return ctx.error("slicing run-time integers is not supported");
  const auto dims = concrete(out);
  if (!dims) return ctx.error("symbolic slice of a constant");
  const auto& in_shape = data.constant->shape;
  const auto in_strides = strides_of(in_shape);
  std::vector<std::int64_t> start(in_shape.size());
  std::vector<std::int64_t> step(in_shape.size());
  for (std::size_t i = 0; i < in_shape.size(); ++i) step[i] = 1;
  for (const SliceAxis& s : *axes) {
    // Resolved again, now against the constant's own concrete dims, because the first pass kept
    // only the lengths.
    start[s.axis] = resolve(s, Dim(in_shape[s.axis]))->first.value();
    step[s.axis] = s.step;
  }
  Constant c;
  c.type = data.type;
  c.shape = *dims;
  const std::int64_t n = product(*dims);
  const auto out_strides = strides_of(*dims);
  // Splits each flat output position into one index per axis and maps it back into the input. For
  // a 1-D constant with start 1 and step 2, output positions 0 and 1 read elements 1 and 3.
  for (std::int64_t flat = 0; flat < n; ++flat) {
    std::int64_t offset = 0, rest = flat;
    for (std::size_t i = 0; i < dims->size(); ++i) {
      const std::int64_t idx = rest / out_strides[i];
      rest %= out_strides[i];
      offset += (start[i] + idx * step[i]) * in_strides[i];
    }
    c.ints.push_back(data.constant->ints[offset]);
  }
  ctx.output(0).constant = std::move(c);
  return {};
}

Status pulse_slice(PulseContext& ctx) {
  const Value& data = ctx.input(0);
  auto axes = read_slice(ctx.node, ctx.graph, data.shape.size());
  if (!axes) return ctx.error(axes.error().message());
  Value& out = ctx.output(0);
  out.time_axis = data.time_axis;
  out.delay = data.delay;
  std::vector<SliceAxis> kept;
  for (const SliceAxis& s : *axes) {
    if (s.axis != data.time_axis) {
      kept.push_back(s);
      continue;
    }
    if (s.step != 1 || s.start.is_symbolic() || s.start.value() < 0) {
      return ctx.error("only a slice from a fixed start to the end of the time axis can stream");
    }
    // An end that is negative or symbolic is tied to the length of the stream, so it counts as
    // open; only a fixed frame below kEndOfAxis is refused.
    const bool to_end = s.end.is_symbolic() || s.end.value() >= kEndOfAxis || s.end.value() < 0;
    if (!to_end) return ctx.error("a slice that ends at a fixed frame cannot stream");
    // Dropping the first frames shows up as added delay, and the dropped frames use up leading
    // zeros first. With delay 2, 3 leading zeros and start 2, the output has delay 4 and 1 leading
    // zero.
    out.delay = data.delay + s.start.value();
    out.leading_zeros = std::max<std::int64_t>(data.leading_zeros - s.start.value(), 0);
  }
  ctx.min_input_delay[0] = std::numeric_limits<std::int64_t>::min();
  // The rewritten node slices only the other axes; with none left it is an
  // identity.
  Node& node = ctx.node;
  const int data_id = node.inputs[0];
  if (kept.empty()) {
    // The time slice now lives in the delay alone; left in the node, it would be applied to the
    // data as well.
    node.op = "Identity";
    node.inputs = {data_id};
    node.attributes.clear();
    return {};
  }
  // Writes one field of the kept axes as a 1-D constant. All four lists come from kept in the same
  // order, because read_slice pairs their entries by index.
  auto make = [&](std::string_view stem, auto get) {
    Constant c;
    c.type = DType::I64;
    c.shape = {static_cast<std::int64_t>(kept.size())};
    for (const SliceAxis& s : kept) c.ints.push_back(get(s));
    std::string name = node.name;
    name.append(stem);
    return ctx.graph.add_constant(ctx.graph.unique_name(name), std::move(c));
  };
  const int starts = make(".starts", [](const SliceAxis& s) { return s.start; });
  const int ends = make(".ends", [](const SliceAxis& s) { return s.end; });
  const int axes_id = make(".axes", [](const SliceAxis& s) { return Dim(s.axis); });
  const int steps = make(".steps", [](const SliceAxis& s) { return Dim(s.step); });
  node.inputs = {data_id, starts, ends, axes_id, steps};
  // dims_of prefers attributes, so old ones left here would override the new inputs and bring the
  // time axis back.
  node.attributes.clear();
  return {};
}

Expected<std::unique_ptr<Kernel>> build_slice(BuildContext& ctx) {
  const Binding in = ctx.inputs[0];
  const Binding out = ctx.outputs[0];
  std::vector<SliceAxis> axes;
  {
    Graph scratch;  // read_slice reads constants through a graph; rebuild a tiny one
    Node node = ctx.node;
    // Input 0 is the data and keeps its id. The parameter ids must point into scratch, since
    // read_slice looks them up there.
    for (std::size_t i = 1; i < ctx.constants.size(); ++i) {
      if (!ctx.constants[i]) {
        node.inputs[i] = kNoValue;
        continue;
      }
      node.inputs[i] = scratch.add_constant(std::to_string(i), *ctx.constants[i]);
    }
    auto read = read_slice(node, scratch, in.shape.size());
    if (!read) return std::move(read).error();
    axes = std::move(*read);
  }
  const auto in_strides = strides_of(in.shape);
  std::vector<std::int64_t> start(in.shape.size(), 0), step(in.shape.size(), 1);
  for (const SliceAxis& s : axes) {
    start[s.axis] = resolve(s, Dim(in.shape[s.axis]))->first.value();
    step[s.axis] = s.step;
  }
  std::int64_t base = 0;
  std::vector<std::int64_t> strides(out.shape.size());
  // Each output axis steps through the input by its stride times the slice step, and base is the
  // offset of the first element. For input [4, 6] with start 5 and step -2 on axis 1, the strides
  // are [6, -2] and base is 5, so the first row reads elements 5, 3, 1.
  for (std::size_t i = 0; i < out.shape.size(); ++i) {
    strides[i] = in_strides[i] * step[i];
    base += start[i] * in_strides[i];
  }
  return strided_copy_kernel(in, out, strides, base);
}

}  // namespace

// Each hook parses the node's parameters afresh through read_slice, so a change to how they are
// read or defaulted reaches all three.
void register_slice(OpTable& table) { table.add({"Slice", infer_slice, pulse_slice, build_slice}); }

}  // namespace orvena::nn::detail
