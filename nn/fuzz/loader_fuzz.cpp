// libFuzzer target: any bytes through load → analyse → optimise → plan and,
// for small plans, one run. Nothing may crash, hang or allocate without
// bound; refusals are Error values.
//
// Built when the compiler is clang; the library needs coverage too:
//   CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DORVENA_SANITIZE=address \
//     -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link
//   ninja -C build-fuzz nn_loader_fuzz nn_fuzz_corpus
//   build-fuzz/nn/nn_fuzz_corpus corpus && build-fuzz/nn/nn_loader_fuzz corpus -rss_limit_mb=2048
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
