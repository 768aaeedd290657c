/*
 * Adds nodes and constants to a graph that is already typed. add_reduce and add_mul only fill in a
 * Node; add_node resolves the input names, infers the result at once and carries over the time
 * axis and delay, so the new value can serve as input to the next edit. New nodes go at the end,
 * which keeps the order valid because they read only existing values.
 */
#include "nn/detail/edits.h"

#include <algorithm>

#include "nn/detail/op.h"

namespace orvena::nn::detail {
namespace {

Status add_node(Graph& graph, const std::string& name, Node node, const std::vector<std::string>& inputs) {
  if (graph.find_value(name)) return Error("a value named " + name + " exists already");
  for (const std::string& input : inputs) {
    auto id = graph.find_value(input);
    if (!id || !graph.values[*id].typed) return Error("no value named " + input + " in the graph");
    node.inputs.push_back(*id);
  }
  node.name = name;
  // The output value must exist before inference, which writes its type and shape through the
  // index.
  node.outputs = {graph.add_value(name)};
  InferContext ctx{graph, node};
  if (auto s = find_op(node.op)->infer(ctx); !s) {
    // Takes back the value just added, so the name is free again after a failed edit.
    graph.values.pop_back();
    return Error("cannot add node " + name, std::move(s).error());
  }
  Value& out = graph.values[node.outputs[0]];
  std::int64_t delay = 0;
  for (int in : node.inputs) {
    const Value& v = graph.values[in];
    if (v.time_axis < 0) continue;
    delay = std::max(delay, v.delay);
    // Broadcasting aligns shapes at the last axis, so the time axis shifts by the difference in
    // rank: axis 1 of a 2-D input becomes axis 2 of a 3-D result.
    out.time_axis = v.time_axis + static_cast<int>(out.shape.size()) - static_cast<int>(v.shape.size());
  }
  out.delay = delay;
  if (graph.pulsed) {
    // Only delay-aligned inputs are joined here: a new node carries no history.
    for (int in : node.inputs) {
      const Value& v = graph.values[in];
      if (v.time_axis >= 0 && v.delay != delay) return Error("cannot join values of different delays in an edit");
    }
  }
  graph.nodes.push_back(std::move(node));
  return {};
}

}  // namespace

Status add_reduce(Graph& graph, const std::string& name, const std::string& op, const std::string& input,
                  std::vector<std::int64_t> axes) {
  auto id = graph.find_value(input);
  if (id && graph.values[*id].time_axis >= 0 &&
      std::find(axes.begin(), axes.end(), graph.values[*id].time_axis) != axes.end()) {
    return Error("cannot reduce over the time axis");
  }
  Node node;
  node.op = op;
  node.set_ints("axes", std::move(axes));
  // Keeping the reduced axes at length 1 preserves the rank, so the time axis index carried over
  // by add_node still fits.
  node.set_int("keepdims", 1);
  return add_node(graph, name, std::move(node), {input});
}

Status add_constant(Graph& graph, const std::string& name, Tensor value) {
  if (graph.find_value(name)) return Error("a value named " + name + " exists already");
  // An empty shape is a scalar and needs exactly one value; a zero dimension needs none.
  std::int64_t count = 1;
  for (std::int64_t d : value.shape) {
    if (d < 0) return Error("negative dimension");
    count *= d;
  }
  const std::size_t held = value.type == DType::F32 ? value.f32_values.size() : value.i64_values.size();
  if (static_cast<std::size_t>(count) != held) return Error("constant " + name + " holds a wrong number of values");
  graph.add_constant(name, Constant::from_tensor(value));
  return {};
}

Status add_mul(Graph& graph, const std::string& name, const std::string& a, const std::string& b) {
  Node node;
  node.op = "Mul";
  return add_node(graph, name, std::move(node), {a, b});
}

}  // namespace orvena::nn::detail
