// From a loaded graph to a typed one: keeps what the selected outputs need,
// infers types and shapes, propagates values through shape sub-graphs and
// folds every node whose inputs are all known.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "nn/detail/graph.h"

namespace orvena::nn::detail {

Status select_values(Graph& graph, const std::vector<std::string>& names, std::vector<int>& target);

// Orders the nodes that the outputs need (dropping the rest); a cycle or a
// value that nothing produces is an error.
Status order_nodes(Graph& graph);

// Infers every node in order; folds constants; removes folded nodes.
Status analyse_graph(Graph& graph);

}  // namespace orvena::nn::detail
