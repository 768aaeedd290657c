// What a plan holds (kernels in evaluation order, the arena layout, the
// constants the kernels read) and what a run state holds (the arena).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "nn/detail/graph.h"
#include "nn/detail/op.h"

namespace orvena::nn::detail {

struct PlanIo {
  std::string name;
  std::vector<std::int64_t> shape;
  std::size_t offset = 0;
  std::int64_t delay = 0;
};

// What the weight prefetch does before a kernel runs (see
// kernels/weight_prefetch.h): start on the weights of the next kernel that
// streams some, stop (that kernel's turn), or go on.
struct PrefetchStep {
  enum class Kind : std::uint8_t { Continue, Start, Stop };
  Kind kind = Kind::Continue;
  std::span<const kernels::WeightPrefetch::Range> weights;
};

struct PlanData {
  std::vector<std::unique_ptr<Kernel>> kernels;
  std::vector<PrefetchStep> prefetch_steps;  // per kernel
  // The kernels from `tail` on run after the last one that streams weights:
  // they may fetch those of a plan run after this one, whose first
  // streamed weights are `head`.
  std::size_t tail = 0;
  std::span<const kernels::WeightPrefetch::Range> head;
  std::deque<std::vector<float>> constants;  // stable addresses for the kernels' bindings
  std::size_t arena_floats = 0;
  std::vector<PlanIo> inputs;
  std::vector<PlanIo> outputs;
  // Outputs that are constants: copied into the arena by make_state.
  std::vector<std::pair<std::size_t, const std::vector<float>*>> preset;
};

struct StateData {
  std::shared_ptr<const PlanData> plan;
  std::unique_ptr<float[]> arena;
  kernels::WeightPrefetch prefetch;
  std::shared_ptr<const PlanData> next;  // whose head the tail fetches, or none
};

Expected<std::shared_ptr<const PlanData>> build_plan(const Graph& graph);

}  // namespace orvena::nn::detail
