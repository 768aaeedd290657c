// The graph edits a caller may make on a typed model: a reduction, a named
// constant, a broadcasting product. New nodes are inferred at once.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "nn/detail/graph.h"
#include "nn/tensor.h"

namespace orvena::nn::detail {

Status add_reduce(Graph& graph, const std::string& name, const std::string& op, const std::string& input,
                  std::vector<std::int64_t> axes);
Status add_constant(Graph& graph, const std::string& name, Tensor value);
Status add_mul(Graph& graph, const std::string& name, const std::string& a, const std::string& b);

}  // namespace orvena::nn::detail
