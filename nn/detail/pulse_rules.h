// Streaming rules shared by many operators.
#pragma once

#include "nn/detail/op.h"

namespace orvena::nn::detail {

// Output axis = input axis, same delay (unary maps, casts).
Status pulse_same_axis(PulseContext& ctx);
// Broadcasting element-wise ops: streaming inputs must meet on one output
// axis; the less delayed ones are delayed to the most delayed one.
Status pulse_elementwise(PulseContext& ctx);

bool is_streaming(const Value& v);

}  // namespace orvena::nn::detail
