// The signal processing of DfRunner::process per 480-sample hop, over
// scripted networks (the networks' own cost is in df_model_bench), and the
// decoding of the stored archive.
#include <random>

#include <benchmark/benchmark.h>

#include "deepfilter/df_runner.h"
#include "deepfilter/testing/scripted_networks.h"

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

void BM_ProcessSignalOnly(benchmark::State& state) {
  const float lsnr = static_cast<float>(state.range(0));
  auto runner = DfRunner::create(*DfParams::default_params(), engine_settings(),
                                 [lsnr](const DfParams&, const IniSection&, const IniSection&, const DfRunSettings&)
                                     -> Expected<std::unique_ptr<DfNetworks>> {
                                   auto networks = std::make_unique<testing::ScriptedNetworks>(1, 32, 96, 5, 1);
                                   networks->lsnr = lsnr;
                                   return std::unique_ptr<DfNetworks>(std::move(networks));
                                 });
  run_hops(state, *runner);
}
BENCHMARK(BM_ProcessSignalOnly)->Arg(15)->Arg(40)->Unit(benchmark::kMicrosecond);

void BM_DecodeArchive(benchmark::State& state) {
  for (auto _ : state) {
    auto params = DfParams::default_params();
    benchmark::DoNotOptimize(params);
  }
}
BENCHMARK(BM_DecodeArchive)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvena::deepfilter
