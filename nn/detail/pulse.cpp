/*
 * Rewrites the graph node by node in evaluation order, carrying a time axis and a delay on each
 * streamed value from the inputs to the outputs. Each operator's own rule sets these for its
 * outputs and may ask for more delayed inputs or extra nodes, which go in ahead of it. The node
 * list is rebuilt on the side and put back once all nodes have passed. Only then does S become 1
 * and analysis run again, because the rewrite itself relies on symbolic shapes.
 */
#include "nn/detail/pulse.h"

#include <algorithm>

#include "nn/detail/analysis.h"
#include "nn/detail/op.h"
#include "nn/detail/pulse_rules.h"

namespace orvena::nn::detail {
namespace {

Status mark_inputs(Graph& graph) {
  for (int id : graph.inputs) {
    Value& v = graph.values[id];
    for (std::size_t i = 0; i < v.shape.size(); ++i) {
      if (!v.shape[i].is_symbolic()) continue;
      if (v.time_axis >= 0) return Error("input " + v.name + " has two symbolic axes");
      // Only plain S will do, since one step must feed exactly one frame: S+2 or 2*S is refused.
      if (!(v.shape[i] == Dim::affine(1, 0))) return Error("input " + v.name + " has a time axis other than S");
      v.time_axis = static_cast<int>(i);
    }
  }
  return {};
}

int insert_delay(Graph& graph, std::vector<Node>& nodes, int value, std::int64_t frames) {
  // This is a copy because adding a value can move graph.values and leave a reference dangling.
  const Value source = graph.values[value];
  const int delayed = graph.add_value(graph.unique_name(source.name + ".delayed"));
  Value& v = graph.values[delayed];
  v.time_axis = source.time_axis;
  v.delay = source.delay + frames;
  v.leading_zeros = source.leading_zeros;
  v.typed = true;
  v.type = source.type;
  v.shape = source.shape;
  Node node;
  node.name = v.name;
  node.op = "nn.Delay";
  node.inputs = {value};
  node.outputs = {delayed};
  node.set_int("axis", source.time_axis);
  node.set_int("frames", frames);
  nodes.push_back(std::move(node));
  return delayed;
}

// Values computed from a stream that have no streaming form themselves (a
// GRU's last hidden state): reading them is refused.
using Unstreamable = std::vector<bool>;

Status pulse_node(Graph& graph, Node node, std::vector<Node>& nodes, Unstreamable& unstreamable) {
  for (int in : node.inputs) {
    // Values added during the rewrite can have ids past the end of this vector; they count as
    // streamable.
    if (in != kNoValue && static_cast<std::size_t>(in) < unstreamable.size() && unstreamable[in]) {
      return Error("cannot stream node " + node.name + " (" + node.op + "): it reads " + graph.values[in].name +
                   ", which has no streaming form");
    }
  }
  const bool streaming = std::any_of(node.inputs.begin(), node.inputs.end(),
                                     [&](int in) { return in != kNoValue && is_streaming(graph.values[in]); });
  // A node fed by no stream is kept as it is, provided its output shapes do not contain S.
  if (!streaming) {
    for (int out : node.outputs) {
      if (out == kNoValue) continue;
      for (Dim d : graph.values[out].shape) {
        if (d.is_symbolic()) return Error("node " + node.name + " (" + node.op + ") makes a value that depends on the stream length");
      }
    }
    nodes.push_back(std::move(node));
    return {};
  }
  const OpDef* op = find_op(node.op);
  if (!op || !op->pulse) return Error("cannot stream node " + node.name + " (" + node.op + ")");
  // Runs the rule until every streaming input has the delay it asks for. For an Add of inputs with
  // delays 0 and 2, the first pass asks for 2 on both and delays the first by 2 frames; the second
  // pass finds both at 2 and ends. Outputs are reset and the context is made afresh each time, so
  // nothing of an abandoned pass remains.
  while (true) {
    for (int out : node.outputs) {
      if (out == kNoValue) continue;
      Value& v = graph.values[out];
      v.time_axis = -1;
      v.delay = 0;
      v.leading_zeros = 0;
    }
    PulseContext ctx{graph, node, std::vector<std::int64_t>(node.inputs.size(), 0), {}};
    if (auto s = op->pulse(ctx); !s) return s;
    bool delayed = false;
    for (std::size_t i = 0; i < node.inputs.size(); ++i) {
      if (node.inputs[i] == kNoValue) continue;
      const Value& in = graph.values[node.inputs[i]];
      if (!is_streaming(in) || in.delay >= ctx.min_input_delay[i]) continue;
      node.inputs[i] = insert_delay(graph, nodes, node.inputs[i], ctx.min_input_delay[i] - in.delay);
      delayed = true;
    }
    if (delayed) continue;  // the rule runs again on the delayed inputs
    // An output the rule left without a time axis is marked, and refused only if something reads
    // it or it is a graph output.
    for (int out : node.outputs) {
      if (out == kNoValue || is_streaming(graph.values[out])) continue;
      unstreamable.resize(graph.values.size(), false);
      unstreamable[out] = true;
    }
    // Delay nodes are already in the list, so the order is delays, the rule's extra nodes, then
    // the node itself.
    for (Node& n : ctx.insert_before) nodes.push_back(std::move(n));
    nodes.push_back(std::move(node));
    return {};
  }
}

// S becomes one frame: constants holding S (folded shape arithmetic) and the
// declared input shapes follow; every other fact is inferred again.
void set_stream_length_to_one(Graph& graph) {
  for (Value& v : graph.values) {
    if (v.constant) {
      // A folded S+2 becomes 3, while plain integers keep their value.
      for (Dim& d : v.constant->ints) d = Dim(d.at(1));
      continue;
    }
    const bool is_input = std::find(graph.inputs.begin(), graph.inputs.end(), &v - graph.values.data()) != graph.inputs.end();
    if (is_input) {
      for (Dim& d : v.shape) d = Dim(d.at(1));
    } else {
      v.typed = false;
    }
  }
}

}  // namespace

Status pulse_graph(Graph& graph) {
  if (graph.symbol_name.empty()) return Error("the model has no symbolic time axis to stream along");
  if (auto s = mark_inputs(graph); !s) return s;
  std::vector<Node> nodes;
  std::vector<Node> old = std::move(graph.nodes);
  graph.nodes.clear();
  Unstreamable unstreamable(graph.values.size(), false);
  for (Node& node : old) {
    // An error here leaves the graph without its nodes.
    if (auto s = pulse_node(graph, std::move(node), nodes, unstreamable); !s) return s;
  }
  graph.nodes = std::move(nodes);
  graph.output_delays.clear();
  for (int& out : graph.outputs) {
    const Value& v = graph.values[out];
    if (!is_streaming(v)) return Error("output " + v.name + " has no streaming form");
    // A negative delay is brought up to 0: an output at -2 gets a delay node of 2 frames.
    if (v.delay < 0) out = insert_delay(graph, graph.nodes, out, -v.delay);
    graph.output_delays.push_back(graph.values[out].delay);
  }
  set_stream_length_to_one(graph);
  if (auto s = analyse_graph(graph); !s) return Error("cannot infer the streaming graph", std::move(s).error());
  graph.pulsed = true;
  return {};
}

}  // namespace orvena::nn::detail
