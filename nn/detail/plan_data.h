// What a plan holds (kernels in evaluation order, the arena layout, the
// constants the kernels read) and what a run state holds (the arena).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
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

struct PlanData {
  std::vector<std::unique_ptr<Kernel>> kernels;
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
};

Expected<std::shared_ptr<const PlanData>> build_plan(const Graph& graph);

}  // namespace orvena::nn::detail
