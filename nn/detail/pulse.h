// Turns an analysed graph with a symbolic time axis into one that consumes
// and produces one frame per step: each time-stateful node gets its history
// (nn.Window before time kernels, state inside GRU, nn.Delay to align
// inputs of different delay), then S is set to 1 and shapes inferred again.
#pragma once

#include "common/error.h"
#include "nn/detail/graph.h"

namespace orvena::nn::detail {

Status pulse_graph(Graph& graph);

}  // namespace orvena::nn::detail
