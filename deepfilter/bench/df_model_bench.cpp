// DfRunner::process per 480-sample hop over the stored model, and
// DfRunner::create (archive decoding and network preparation).
#include <random>

#include <benchmark/benchmark.h>

#include "deepfilter/df_runner.h"

namespace orvena::deepfilter {
namespace {

std::vector<float> noise(std::size_t n) {
  std::mt19937 rng(1);
  std::normal_distribution<float> normal(0.0f, 0.1f);
  std::vector<float> out(n);
  for (float& x : out) x = normal(rng);
  return out;
}

DfRunSettings engine_settings() { return DfRunSettings{}; }

// `lsnr` picks the stages: 15 runs both decoders, 25 only the ERB decoder, 40 neither.
void run_hops(benchmark::State& state, DfRunner& runner) {
  const auto input = noise(480 * 500);
  std::vector<float> out(480);
  std::size_t at = 0;
  for (auto _ : state) {
    auto lsnr = runner.process(std::span(input).subspan(at, 480), out);
    benchmark::DoNotOptimize(lsnr);
    at = (at + 480) % input.size();
  }
}

void BM_ProcessModel(benchmark::State& state) {
  auto runner = DfRunner::create(*DfParams::default_params(), engine_settings());
  if (!runner) {
    state.SkipWithError(runner.error().chain().c_str());
    return;
  }
  run_hops(state, *runner);
}
BENCHMARK(BM_ProcessModel)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_Create(benchmark::State& state) {
  for (auto _ : state) {
    auto runner = DfRunner::create(*DfParams::default_params(), engine_settings());
    benchmark::DoNotOptimize(runner);
  }
}
BENCHMARK(BM_Create)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace orvena::deepfilter
