// The output stage (drift controller plus conversion) per pipeline callback.
#include <benchmark/benchmark.h>

#include <vector>

#include "engine/latency.h"

namespace orvena::engine {
namespace {

// Argument: output rate. At 48 kHz the converter is forced on first, as after
// a detected drift.
void BM_OutputStageFrame(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  auto stage = std::move(OutputStage::create(rate, rate / 50, 12000)).value();
  stage.retarget(512);
  std::vector<float> frame(480, 0.1f), staging;
  staging.reserve(4096);
  // 400 frames over the target: the drift converter switches on.
  for (int i = 0; i < 400; ++i) {
    staging.clear();
    stage.process(frame, 2000, staging, 0.0);
  }
  std::size_t n = 0;
  for (auto _ : state) {
    staging.clear();
    stage.process(frame, 1400 + (++n % 200), staging, 0.004);
    benchmark::DoNotOptimize(staging.data());
  }
  state.counters["converting"] = stage.converting() ? 1 : 0;
}
BENCHMARK(BM_OutputStageFrame)->Arg(48000)->Arg(44100);

}  // namespace
}  // namespace orvena::engine
