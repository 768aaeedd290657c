// Streaming rules shared by many operators.
#pragma once

#include "nn/detail/op.h"

namespace orvena::nn::detail {

// Output axis = input axis, same delay (unary maps, casts).
Status pulse_same_axis(PulseContext& ctx);
// Broadcasting element-wise ops: streaming inputs must meet on one output
// axis; the less delayed ones are delayed to the most delayed one.
Status pulse_elementwise(PulseContext& ctx);
// For operators whose time axis passes through untouched at `axis` of input
// 0 (Conv with a time kernel of 1, pooling over other axes ...).
Status pulse_passthrough_input0(PulseContext& ctx);

bool is_streaming(const Value& v);

}  // namespace orvena::nn::detail
