// Reading axis lists that come either as an attribute (older opsets) or as a
// constant input (newer ones), and mapping the time axis through reshapes.
#pragma once

#include <optional>
#include <vector>

#include "common/error.h"
#include "nn/detail/op.h"

namespace orvena::nn::detail {

// The axes of `node`: its attribute `axes` or its constant input `input_index`.
// nullopt when neither is given; an error when the input is not a constant.
Expected<std::optional<std::vector<std::int64_t>>> read_axes(const Node& node, const Graph& graph,
                                                             std::size_t input_index);
// The integers of a concrete integer constant.
std::optional<std::vector<std::int64_t>> concrete_ints(const Constant& c);

// Where the time axis `axis` of `in` lands in `out` after a reshape, or an
// error when the reshape merges or splits it.
Expected<int> reshaped_time_axis(const Shape& in, int axis, const Shape& out);

}  // namespace orvena::nn::detail
