// libFuzzer target: any bytes through load → analyse → optimise → plan and,
// for small plans, one run. Nothing may crash, hang or allocate without
// bound; refusals are Error values.
//
// Seeds: nn/fuzz/corpus, written by nn_fuzz_corpus (built with ORVENA_FUZZ).
// How to build and run it with libFuzzer: README.md.
#include <cstddef>
#include <cstdint>
#include <span>

#include "nn/model.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvena::nn;
  auto model = Model::load_bytes(std::span(data, size));
  if (!model) return 0;
  auto typed = model->analyse();
  if (!typed) return 0;
  if (!typed->optimise()) return 0;
  auto plan = typed->plan();
  if (!plan || plan->state_bytes() > (std::size_t{64} << 20)) return 0;
  RunState state = plan->make_state();
  state.run_step_rt();
  return 0;
}
