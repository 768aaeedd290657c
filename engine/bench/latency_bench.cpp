// The output stage (drift controller plus conversion) per pipeline callback.
#include <benchmark/benchmark.h>

#include <vector>

#include "engine/latency.h"

namespace orvena::engine {
namespace {

// Arguments: output rate, and whether a drift was detected first (at 48 kHz
// that switches the converter on; without it the frames pass unconverted and
// only the controller runs).
void BM_OutputStageFrame(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  auto stage = std::move(OutputStage::create(rate, rate / 50, 12000)).value();
  stage.retarget(512);
  std::vector<float> frame(480, 0.1f), staging;
  staging.reserve(4096);
  if (state.range(1) != 0) {
    for (int i = 0; i < 400; ++i) {  // 4 s over the target
      staging.clear();
      stage.process(frame, 2000, staging, 0.0);
    }
  }
  std::size_t n = 0;
  for (auto _ : state) {
    staging.clear();
    stage.process(frame, 1100 + (++n % 200), staging, 320.0);  // about 1 ms over the target
    benchmark::DoNotOptimize(staging.data());
  }
  state.counters["converting"] = stage.converting() ? 1 : 0;
}
BENCHMARK(BM_OutputStageFrame)->Args({48000, 0})->Args({48000, 1})->Args({44100, 0})->ArgNames({"rate", "drift"});

}  // namespace
}  // namespace orvena::engine
