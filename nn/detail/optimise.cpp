/*
 * Rewrites the graph so that fewer nodes run: zero pads become Identity, batch norms are folded
 * into the Conv before them, and an Add or Relu after a Conv becomes part of it. Folding goes
 * before fusing because it cuts a Conv to three inputs, while a fused Add occupies the fourth, and
 * because it leaves the Conv directly in front of what followed the batch norm. Absorbed nodes are
 * first marked nn.Removed and erased later, so references into the node list hold during a scan.
 */
#include "nn/detail/optimise.h"

#include <algorithm>
#include <cmath>

#include "nn/detail/analysis.h"
#include "nn/detail/axes.h"

namespace orvena::nn::detail {
namespace {

// Counts uses, not nodes: a node that reads a value twice adds 2, and being a graph output adds 1.
// A count of 1 therefore means nothing else needs the value.
std::vector<int> reader_counts(const Graph& graph) {
  std::vector<int> counts(graph.values.size(), 0);
  for (const Node& n : graph.nodes) {
    for (int in : n.inputs) {
      if (in != kNoValue) ++counts[in];
    }
  }
  for (int out : graph.outputs) ++counts[out];
  return counts;
}

void drop_empty_pads(Graph& graph) {
  for (Node& node : graph.nodes) {
    if (node.op != "Pad" || node.ints_attr("pads") || !node.has_input(1)) continue;
    const Value& pads = graph.values[node.inputs[1]];
    if (!pads.constant) continue;
    auto ints = concrete_ints(*pads.constant);
    if (!ints || std::any_of(ints->begin(), ints->end(), [](std::int64_t p) { return p != 0; })) continue;
    node.op = "Identity";
    // Identity reads a single input, so the pads and any fill value are dropped along with the
    // attributes.
    node.inputs.resize(1);
    node.attributes.clear();
  }
}

// A batch norm computes (x - mean) * k + beta per channel with k = scale / sqrt(var + eps), which
// a Conv can do itself by scaling its weights and bias. With scale 3, var 4 and eps ignored, k is
// 1.5; bias 1, mean 0.5 and beta 0.25 then give a new bias of 0.5 * 1.5 + 0.25 = 1.
void fold_batch_norms(Graph& graph) {
  auto readers = reader_counts(graph);
  for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
    Node& bn = graph.nodes[i];
    if (bn.op != "BatchNormalization" || bn.outputs.size() != 1) continue;
    const int x = bn.inputs[0];
    auto conv = std::find_if(graph.nodes.begin(), graph.nodes.end(), [&](const Node& n) {
      return n.op == "Conv" && n.outputs.size() == 1 && n.outputs[0] == x;
    });
    // Another reader of x, or x being a graph output, would still need the result before
    // normalisation.
    if (conv == graph.nodes.end() || readers[x] != 1) continue;
    const Constant& w = *graph.values[conv->inputs[1]].constant;
    const std::int64_t m = w.shape[0];
    const std::int64_t per = w.element_count() / m;
    const float eps = bn.float_attr("epsilon", 1e-5f);
    const auto& scale = graph.values[bn.inputs[1]].constant->f32;
    const auto& beta = graph.values[bn.inputs[2]].constant->f32;
    const auto& mean = graph.values[bn.inputs[3]].constant->f32;
    const auto& var = graph.values[bn.inputs[4]].constant->f32;
    // Works on a copy, as other nodes may read the same weight value.
    Constant nw = w;
    Constant nb;
    nb.shape = {m};
    nb.f32.assign(static_cast<std::size_t>(m), 0.0f);
    const bool has_bias = conv->has_input(2);
    for (std::int64_t o = 0; o < m; ++o) {
      const float k = scale[o] / std::sqrt(var[o] + eps);
      for (std::int64_t j = 0; j < per; ++j) nw.f32[o * per + j] *= k;
      const float b = has_bias ? graph.values[conv->inputs[2]].constant->f32[o] : 0.0f;
      nb.f32[o] = (b - mean[o]) * k + beta[o];
    }
    // add_constant can grow graph.values, so w, scale and the other references into it are
    // finished with by now; stem is a copy and survives.
    const std::string stem = conv->name.empty() ? graph.values[x].name : conv->name;
    conv->inputs.resize(3);
    conv->inputs[1] = graph.add_constant(graph.unique_name(stem + ".folded_weight"), std::move(nw));
    conv->inputs[2] = graph.add_constant(graph.unique_name(stem + ".folded_bias"), std::move(nb));
    conv->outputs[0] = bn.outputs[0];
    bn.op = "nn.Removed";
  }
  std::erase_if(graph.nodes, [](const Node& n) { return n.op == "nn.Removed"; });
}

// The node that reads `value`, when exactly one does and it is not a graph output.
Node* only_reader(Graph& graph, const std::vector<int>& readers, int value) {
  if (readers[value] != 1) return nullptr;
  for (Node& n : graph.nodes) {
    if (std::find(n.inputs.begin(), n.inputs.end(), value) != n.inputs.end()) return &n;
  }
  // The one use counted was as a graph output, so no node reads the value.
  return nullptr;
}

// A Conv whose result only an Add (of a tensor of the same shape) or a Relu
// reads takes them into its output pass: the Add's other operand becomes the
// Conv's fourth input, added to its result, and the Relu its attribute
// nn.relu, applied after that. One pass over the output instead of three.
void fuse_conv_epilogues(Graph& graph) {
  for (bool changed = true; changed;) {
    changed = false;
    const auto readers = reader_counts(graph);
    for (Node& conv : graph.nodes) {
      if (conv.op != "Conv" || conv.outputs.size() != 1) continue;
      const int y = conv.outputs[0];
      Node* next = only_reader(graph, readers, y);
      if (!next || next->outputs.size() != 1) continue;
      const bool relu = conv.int_attr("nn.relu", 0) != 0;
      // The Conv applies its Relu last, so once nn.relu is set no Add may follow, or the sum would
      // be rectified too. A chain of Conv, Add, Relu is absorbed in two rounds, the Add first.
      if (next->op == "Relu" && !relu) {
        conv.set_int("nn.relu", 1);
      } else if (next->op == "Add" && !relu && conv.inputs.size() <= 3 && next->inputs.size() == 2) {
        const int other = next->inputs[0] == y ? next->inputs[1] : next->inputs[0];
        const Value& a = graph.values[y];
        const Value& b = graph.values[other];
        // In a pulsed graph, operands with different time axes or delays would pair up frames from
        // different moments.
        if (other == y || b.constant || b.type != DType::F32 || !(a.shape == b.shape) || a.time_axis != b.time_axis ||
            a.delay != b.delay) {
          continue;
        }
        // Fills a missing bias slot with kNoValue, so the added operand is at index 3 with or
        // without a bias.
        conv.inputs.resize(4, kNoValue);
        conv.inputs[3] = other;
      } else {
        continue;
      }
      conv.outputs[0] = next->outputs[0];
      next->op = "nn.Removed";
      next->inputs.clear();
      changed = true;
      break;  // the reader counts are stale
    }
    std::erase_if(graph.nodes, [](const Node& n) { return n.op == "nn.Removed"; });
  }
}

}  // namespace

Status optimise_graph(Graph& graph) {
  drop_empty_pads(graph);
  fold_batch_norms(graph);
  fuse_conv_epilogues(graph);
  // A fused Conv may now read a value produced by a node that stands after it, so the nodes must
  // be sorted again. No cycle can arise: the Add was the only reader of the Conv's result, so its
  // other operand cannot depend on it.
  return order_nodes(graph);
}

}  // namespace orvena::nn::detail
