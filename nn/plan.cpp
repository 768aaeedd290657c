/*
 * Runs a network's kernels in order over one flat float arena. A Plan shares its immutable data
 * with the states it makes; make_state allocates the arena, writes the preset values and hands it
 * to a RunState. The caller fills input(), calls run_step_rt() and reads output(), and both views
 * point straight into the arena. History stays in the arena between steps, so a step's result can
 * depend on the steps before it.
 */
#include "nn/plan.h"

#include <algorithm>
#include <cassert>

#include "common/flush_denormals.h"
#include "nn/detail/plan_data.h"
#include "nn/detail/shape_util.h"

namespace orvena::nn {

Plan::Plan(std::shared_ptr<const detail::PlanData> data) : data_(std::move(data)) {}

std::size_t Plan::input_count() const { return data_->inputs.size(); }
std::size_t Plan::output_count() const { return data_->outputs.size(); }
const std::string& Plan::input_name(std::size_t index) const { return data_->inputs.at(index).name; }
const std::string& Plan::output_name(std::size_t index) const { return data_->outputs.at(index).name; }
std::span<const std::int64_t> Plan::input_shape(std::size_t index) const { return data_->inputs.at(index).shape; }
std::span<const std::int64_t> Plan::output_shape(std::size_t index) const { return data_->outputs.at(index).shape; }
std::int64_t Plan::output_delay(std::size_t index) const { return data_->outputs.at(index).delay; }
std::size_t Plan::state_bytes() const { return data_->arena_floats * sizeof(float); }

RunState Plan::make_state() const {
  auto state = std::make_unique<detail::StateData>();
  // The state shares ownership of the plan data, so it can outlive the Plan that made it.
  state->plan = data_;
  // Value-initialised: inputs and every history start at zero.
  state->arena = std::make_unique<float[]>(std::max<std::size_t>(data_->arena_floats, 1));
  // Presets overwrite the zeros at their offsets, once per state, so they must come after the
  // allocation.
  for (const auto& [offset, values] : data_->preset) std::copy(values->begin(), values->end(), state->arena.get() + offset);
  return RunState(std::move(state));
}

RunState::RunState(std::unique_ptr<detail::StateData> data) : data_(std::move(data)) {}
// Moves and destructor are defined here because unique_ptr needs the complete StateData, which the
// header only declares.
RunState::RunState(RunState&&) noexcept = default;
RunState& RunState::operator=(RunState&&) noexcept = default;
RunState::~RunState() = default;

MutableTensorView RunState::input(std::size_t index) noexcept {
  assert(index < data_->plan->inputs.size() && "input index out of range");
  const detail::PlanIo& io = data_->plan->inputs[index];
  const auto n = static_cast<std::size_t>(detail::product(io.shape));
  return {{data_->arena.get() + io.offset, n}, io.shape};
}

void RunState::run_step_rt() noexcept {
  // Recurrent states and histories may decay into subnormal values.
  FlushDenormals flush;
  float* arena = data_->arena.get();
  const detail::PlanData& plan = *data_->plan;
  kernels::WeightPrefetch& prefetch = data_->prefetch;
  for (std::size_t k = 0; k < plan.kernels.size(); ++k) {
    // prefetch_steps runs parallel to the kernels: entry k is applied just before kernel k.
    const detail::PrefetchStep& step = plan.prefetch_steps[k];
    if (step.kind == detail::PrefetchStep::Kind::Start) prefetch.start(step.weights);
    if (step.kind == detail::PrefetchStep::Kind::Stop) prefetch.stop();
    // Comes after the plan's own step, so that a Stop at the same kernel does not end the fetch
    // for the next plan.
    if (k == plan.tail && data_->next) prefetch.start(data_->next->head);
    plan.kernels[k]->run_rt(arena, prefetch);
  }
  // The fetch begun at the tail has no Stop entry of its own, so it is closed here.
  prefetch.stop();
}

void RunState::prefetch_for(const Plan& next) { data_->next = next.data_; }

TensorView RunState::output(std::size_t index) const noexcept {
  assert(index < data_->plan->outputs.size() && "output index out of range");
  const detail::PlanIo& io = data_->plan->outputs[index];
  const auto n = static_cast<std::size_t>(detail::product(io.shape));
  return {{data_->arena.get() + io.offset, n}, io.shape};
}

}  // namespace orvena::nn
