/*
 * Turns a loaded graph into a typed one in a single forward pass. analyse_graph first has
 * order_nodes drop unneeded nodes and put producers before consumers, because inferring a node
 * needs its inputs typed. Each node is then checked, inferred and, when its inputs are all known,
 * run once by fold_node, so that later nodes can already use the result as a constant. Values are
 * shared through graph.values and addressed by index, with kNoValue standing for an omitted input
 * or output. On an error the graph may be left partly changed, and `analysed` is not set.
 */
#include "nn/detail/analysis.h"

#include <algorithm>
#include <unordered_map>

#include "nn/detail/loader.h"
#include "nn/detail/op.h"
#include "nn/detail/shape_util.h"

namespace orvena::nn::detail {

// Looks up all names before touching `target`, so an unknown name leaves the earlier selection as
// it was. The order of the names is kept, and so are repeats.
Status select_values(Graph& graph, const std::vector<std::string>& names, std::vector<int>& target) {
  std::vector<int> ids;
  for (const std::string& name : names) {
    auto id = graph.find_value(name);
    if (!id) return Error("no value named " + name + " in the graph");
    ids.push_back(*id);
  }
  target = std::move(ids);
  return {};
}

// An explicit stack replaces recursion, so a long chain of nodes cannot exhaust the call stack. A
// node is emitted once all its inputs are done: if the output comes from node 2, which reads node
// 0, the result is 0, 2 and node 1 is dropped.
Status order_nodes(Graph& graph) {
  std::unordered_map<int, int> producer;
  for (std::size_t n = 0; n < graph.nodes.size(); ++n) {
    for (int out : graph.nodes[n].outputs) {
      if (out != kNoValue) producer[out] = static_cast<int>(n);
    }
  }
  std::vector<bool> is_input(graph.values.size(), false);
  for (int id : graph.inputs) is_input[id] = true;

  // Depth-first from the outputs; inputs and constants stop the walk.
  enum class Mark : std::uint8_t { None, Active, Done };
  // None is not reached yet, Active is on the stack with inputs still open, Done is already in
  // `order`.
  std::vector<Mark> marks(graph.nodes.size(), Mark::None);
  std::vector<int> order;
  std::vector<std::pair<int, std::size_t>> stack;
  auto visit_value = [&](int value) -> Status {
    // A value that is already constant does not need its producer, so nodes that serve only such
    // values fall away.
    if (is_input[value] || graph.values[value].constant) return {};
    auto it = producer.find(value);
    if (it == producer.end()) return Error("value " + graph.values[value].name + " is neither an input nor produced by a node");
    // An Active producer is still waiting for its own inputs, so meeting it again means that the
    // value depends on itself.
    if (marks[it->second] == Mark::Active) return Error("the graph has a cycle through " + graph.values[value].name);
    if (marks[it->second] == Mark::None) {
      marks[it->second] = Mark::Active;
      stack.emplace_back(it->second, 0);
    }
    return {};
  };
  // The marks carry over from one output to the next, so a node shared by several outputs is
  // emitted once.
  for (int out : graph.outputs) {
    if (auto s = visit_value(out); !s) return s;
    while (!stack.empty()) {
      // These are references into the stack. visit_value may push and so move its storage, which
      // is why `next` is advanced before the call and neither name is used after it in the same
      // round.
      auto& [node, next] = stack.back();
      const Node& n = graph.nodes[node];
      if (next < n.inputs.size()) {
        const int input = n.inputs[next++];
        if (input == kNoValue) continue;
        if (auto s = visit_value(input); !s) return s;
        continue;
      }
      marks[node] = Mark::Done;
      // `node` refers to the stack entry, so it has to be read before the pop.
      order.push_back(node);
      stack.pop_back();
    }
  }
  std::vector<Node> nodes;
  nodes.reserve(order.size());
  // Each index occurs once in `order`, so no node is moved from twice. Nodes that were not reached
  // disappear with the old vector.
  for (int n : order) nodes.push_back(std::move(graph.nodes[n]));
  graph.nodes = std::move(nodes);
  return {};
}

namespace {

// Runs one node's kernel on its constant inputs.
Status fold_node(Graph& graph, const Node& node) {
  // Neither the operator nor its build function is checked for null here: analyse_graph and
  // foldable have already done so.
  const OpDef* op = find_op(node.op);
  BuildContext ctx{node, {}, {}, {}};
  for (std::size_t i = 0; i < node.inputs.size(); ++i) {
    Binding b;
    const Constant* c = nullptr;
    if (node.has_input(i)) {
      c = &*graph.values[node.inputs[i]].constant;
      b.shape = c->shape;
      // Only float constants are bound as data. Integer ones reach the kernel's builder through
      // ctx.constants.
      if (c->type == DType::F32) b.constant = c->f32.data();
    }
    // Omitted inputs get an empty entry too, so that positions in ctx match the operator's input
    // positions.
    ctx.inputs.push_back(std::move(b));
    ctx.constants.push_back(c);
  }
  std::size_t arena_floats = 0;
  for (int out : node.outputs) {
    Binding b;
    if (out != kNoValue) {
      auto shape = concrete(graph.values[out].shape);
      if (!shape) return Error("cannot fold node " + node.name + ": output shape is not concrete");
      b.shape = *shape;
      // Outputs, state and scratch lie end to end in one float arena. Outputs of 6 and 4 floats, 2
      // of state and 8 of scratch give offsets 0 and 6, state at 10, scratch at 12 and an arena of
      // 20.
      b.offset = arena_floats;
      arena_floats += static_cast<std::size_t>(product(b.shape));
    }
    ctx.outputs.push_back(std::move(b));
  }
  ctx.state_offset = arena_floats;
  if (op->state_size) arena_floats += op->state_size(node, ctx.inputs, ctx.outputs);
  ctx.scratch_offset = arena_floats;
  if (op->scratch_size) arena_floats += op->scratch_size(node, ctx.inputs, ctx.outputs);
  auto kernel = op->build(ctx);
  if (!kernel) return Error("cannot fold node " + node.name, std::move(kernel).error());
  // Sized only after all offsets are fixed; the zeros also serve as the initial state of the
  // kernel.
  std::vector<float> arena(arena_floats, 0.0f);
  kernels::WeightPrefetch prefetch;
  (*kernel)->run_rt(arena.data(), prefetch);
  for (std::size_t i = 0; i < node.outputs.size(); ++i) {
    if (node.outputs[i] == kNoValue) continue;
    Value& v = graph.values[node.outputs[i]];
    Constant c;
    c.type = DType::F32;
    c.shape = ctx.outputs[i].shape;
    const float* begin = arena.data() + ctx.outputs[i].offset;
    // The values are copied out because the arena ends with this call.
    c.f32.assign(begin, begin + product(c.shape));
    v.constant = std::move(c);
  }
  return {};
}

// True when the node can be computed now: it has a kernel, its present inputs are concrete
// constants and its outputs are floats of known shape. A node without inputs passes the input
// test.
bool foldable(const Graph& graph, const Node& node, const OpDef& op) {
  if (!op.build || node.op == "nn.Window" || node.op == "nn.Delay") return false;
  for (int in : node.inputs) {
    if (in == kNoValue) continue;
    const Value& v = graph.values[in];
    // An integer constant may contain symbolic dimensions, so being constant is not enough.
    if (!v.constant || !v.constant->is_concrete()) return false;
  }
  for (int out : node.outputs) {
    if (out == kNoValue) continue;
    const Value& v = graph.values[out];
    if (v.constant) return false;  // inference already folded it
    if (v.type != DType::F32 || !concrete(v.shape)) return false;
  }
  return true;
}

Status check_arity(const Node& node) {
  const Arity arity = arity_of(node.op);
  const std::size_t n = node.inputs.size();
  const std::string where = "node " + node.name + " (" + node.op + ")";
  if (n < arity.min || n > arity.max) return Error(where + " has " + std::to_string(n) + " inputs");
  for (std::size_t i = 0; i < n; ++i) {
    // An omitted input is fine past the required ones, unless the operator takes any number of
    // inputs, where a gap has no meaning. With min 1 and max 3, the inputs x, none, y pass; with
    // max kAny they do not.
    if (node.inputs[i] == kNoValue && (i < arity.min || arity.max == Arity::kAny)) {
      return Error(where + " lacks its input " + std::to_string(i));
    }
  }
  // Every operator here yields its first output, except a GRU asked only for Y_h.
  if (node.outputs.empty() || (node.outputs[0] == kNoValue && node.op != "GRU")) return Error(where + " has no output");
  return {};
}

}  // namespace

Status analyse_graph(Graph& graph) {
  for (int id : graph.inputs) {
    const Value& v = graph.values[id];
    if (!v.typed && !v.constant) return Error("input " + v.name + " has no shape: declare its fact");
  }
  if (auto s = order_nodes(graph); !s) return s;
  // Folded constants may not take more than 1 GiB in all (in f32 words; an
  // integer element is a 16-byte dim, four words).
  constexpr std::int64_t kMaxFoldedWords = 4 * kMaxElements;
  // Running total over all nodes, in the words described above.
  std::int64_t folded = 0;
  for (Node& node : graph.nodes) {
    const OpDef* op = find_op(node.op);
    if (!op) return Error("unsupported operator " + node.op + " (node " + node.name + ")");
    if (auto s = check_arity(node); !s) return s;
    for (std::size_t i = 0; i < node.inputs.size(); ++i) {
      if (node.inputs[i] != kNoValue && !graph.values[node.inputs[i]].typed) {
        return Error("node " + node.name + " reads " + graph.values[node.inputs[i]].name + " before it is known");
      }
    }
    InferContext ctx{graph, node};
    if (auto s = op->infer(ctx); !s) return Error("node " + node.name + " (" + node.op + ")", std::move(s).error());
    for (int out : node.outputs) {
      if (out == kNoValue) continue;
      const Value& v = graph.values[out];
      if (!v.typed) return Error("node " + node.name + " (" + node.op + ") left an output without a shape");
      // Bounds the element count before fold_node multiplies the same dimensions and allocates. A
      // symbolic shape has no count to check.
      if (concrete(v.shape)) {
        if (auto n = checked_count(v.shape); !n) return Error("node " + node.name, std::move(n).error());
      }
    }
    if (foldable(graph, node, *op)) {
      if (auto s = fold_node(graph, node); !s) return s;
    }
    for (int out : node.outputs) {
      if (out == kNoValue || !graph.values[out].constant) continue;
      const Constant& c = *graph.values[out].constant;
      // Covers constants from inference as well as from folding. A float tensor of 100 elements
      // adds 100 words, an integer one of 3 elements adds 12.
      folded += c.element_count() * (c.type == DType::F32 ? 1 : 4);
    }
    if (folded > kMaxFoldedWords) return Error("the model's constants grow too large while folding");
  }
  // Folded nodes go; their outputs are constants now.
  std::erase_if(graph.nodes, [&](const Node& node) {
    return std::all_of(node.outputs.begin(), node.outputs.end(),
                       [&](int out) { return out == kNoValue || graph.values[out].constant.has_value(); });
  });
  for (int out : graph.outputs) {
    if (!graph.values[out].typed) return Error("output " + graph.values[out].name + " has no shape");
  }
  graph.analysed = true;
  return {};
}

}  // namespace orvena::nn::detail
