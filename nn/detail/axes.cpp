/*
 * Gives operators their axis lists and follows the time axis through a reshape. read_axes prefers
 * the attribute and otherwise takes the constant input through concrete_ints; an absent list is a
 * valid result, distinct from an error.
 */
#include "nn/detail/axes.h"

namespace orvena::nn::detail {

std::optional<std::vector<std::int64_t>> concrete_ints(const Constant& c) {
  // Gives nothing for floats or when a symbolic dimension is among the integers.
  if (c.type == DType::F32 || !c.is_concrete()) return std::nullopt;
  std::vector<std::int64_t> out;
  out.reserve(c.ints.size());
  for (Dim d : c.ints) out.push_back(d.value());
  return out;
}

Expected<std::optional<std::vector<std::int64_t>>> read_axes(const Node& node, const Graph& graph,
                                                             std::size_t input_index) {
  if (auto attr = node.ints_attr("axes")) return std::optional<std::vector<std::int64_t>>(*attr);
  if (!node.has_input(input_index)) return std::optional<std::vector<std::int64_t>>();
  const Value& v = graph.values[node.inputs[input_index]];
  if (!v.constant) return Error("axes must be known at analysis");
  auto ints = concrete_ints(*v.constant);
  if (!ints) return Error("axes must be integers");
  return std::optional<std::vector<std::int64_t>>(*ints);
}

// Expects the time axis to be the only symbolic one. From [2, 3, S] with axis 2 to [6, S], both
// have 6 elements before S, so the answer is 1; to [S, 6] the counts are 6 and 1 and the data
// would be reordered.
Expected<int> reshaped_time_axis(const Shape& in, int axis, const Shape& out) {
  int found = -1;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (!out[i].is_symbolic()) continue;
    if (found >= 0) return Error("the time axis is split by a reshape");
    found = static_cast<int>(i);
  }
  if (found < 0 || !(out[found] == in[axis])) return Error("the time axis is merged into another axis by a reshape");
  std::int64_t before_in = 1, before_out = 1;
  for (int i = 0; i < axis; ++i) before_in *= in[i].value();
  for (int i = 0; i < found; ++i) before_out *= out[i].value();
  if (before_in != before_out) return Error("a reshape moves data across the time axis");
  return found;
}

}  // namespace orvena::nn::detail
