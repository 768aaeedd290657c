// Rewrites that keep results (within float rounding) and save work: Pads
// with nothing left to pad become identities, BatchNormalization folds into
// the Conv before it, an Add of a shortcut and a Relu after a Conv are done
// in the Conv's output pass, dead nodes go.
#pragma once

#include "common/error.h"
#include "nn/detail/graph.h"

namespace orvena::nn::detail {

Status optimise_graph(Graph& graph);

}  // namespace orvena::nn::detail
