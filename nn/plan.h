// A runnable plan (immutable, shareable: weights and evaluation order) and
// its run state (one arena holding every intermediate buffer and the
// streaming history). See nn/model.h for how a plan is made.
//
//   nn::RunState state = plan.make_state();        // allocates; zero history
//   std::span<float> in = state.input(0).values;     // written in place
//   state.run_step_rt();                             // no allocation, lock or log
//   nn::TensorView out = state.output(0);
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "nn/tensor.h"

namespace orvena::nn {

namespace detail {
struct PlanData;
struct StateData;
}

class RunState;

class Plan {
 public:
  friend class RunState;
  std::size_t input_count() const;
  std::size_t output_count() const;
  const std::string& input_name(std::size_t index) const;
  const std::string& output_name(std::size_t index) const;
  std::span<const std::int64_t> input_shape(std::size_t index) const;
  std::span<const std::int64_t> output_shape(std::size_t index) const;
  // Frames of delay of a streaming output (0 for a plan that is not pulsed).
  std::int64_t output_delay(std::size_t index) const;
  // Bytes of the arena that each run state allocates.
  std::size_t state_bytes() const;

  // A fresh state: inputs zero, streaming history zero.
  RunState make_state() const;

 private:
  friend class TypedModel;
  explicit Plan(std::shared_ptr<const detail::PlanData> data);
  std::shared_ptr<const detail::PlanData> data_;
};

// Belongs to one thread at a time. Moving it keeps the views valid.
class RunState {
 public:
  RunState(RunState&&) noexcept;
  RunState& operator=(RunState&&) noexcept;
  ~RunState();

  MutableTensorView input(std::size_t index) noexcept;
  // One frame for a pulsed plan, the whole input otherwise. Reads the inputs
  // as they stand, advances the history, overwrites the outputs.
  void run_step_rt() noexcept;
  // Valid until the next run_step_rt.
  TensorView output(std::size_t index) const noexcept;

  // For plans run one after the other (a streaming network's parts): the
  // kernels that finish this plan after its last memory-bound one fetch the
  // weights that `next` streams first, so that the memory works while they
  // compute. Keeps `next`'s weights alive. Set-up only; results unchanged.
  void prefetch_for(const Plan& next);

 private:
  friend class Plan;
  explicit RunState(std::unique_ptr<detail::StateData> data);
  std::unique_ptr<detail::StateData> data_;
};

}  // namespace orvena::nn
