// DfRunner::process per 480-sample hop over the stored model, and its signal
// processing alone over scripted networks; set-up: archive decoding and
// DfRunner::create (decoding and network preparation).
#include <algorithm>
#include <random>

#include <benchmark/benchmark.h>

#include "deepfilter/df_runner.h"
#include "deepfilter/testing/scripted_networks.h"
#include "deepfilter/testing/signals.h"

namespace orvena::deepfilter {
namespace {

// The fixed seed gives the same samples on every run, so timings stay comparable.
std::vector<float> noise(std::size_t n) {
  std::mt19937 rng(1);
  std::normal_distribution<float> normal(0.0f, 0.1f);
  std::vector<float> out(n);
  for (float& x : out) x = normal(rng);
  return out;
}

DfRunSettings engine_settings() { return DfRunSettings{}; }

// The machine is shared: the fastest repetition shows the cost best.
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// Feeds the input hop by hop through one runner, whose state carries over between iterations. The
// input needs at least 480 samples, or the wrap below divides by zero.
void run_hops(benchmark::State& state, DfRunner& runner, const std::vector<float>& input) {
  std::vector<float> out(480);
  std::size_t at = 0;
  for (auto _ : state) {
    auto lsnr = runner.process(std::span(input).subspan(at, 480), out);
    benchmark::DoNotOptimize(lsnr);
    // Wraps at the last whole hop, as speech need not be a multiple of 480 long. With 1000 samples
    // the modulus is 960, so the offsets run 0, 480, 0 and the last 40 samples are never read.
    at = (at + 480) % (input.size() / 480 * 480);
  }
}

void BM_ProcessModelNoise(benchmark::State& state) {
  auto runner = DfRunner::create(*DfParams::default_params(), engine_settings());
  if (!runner) {
    state.SkipWithError(runner.error().chain().c_str());
    return;
  }
  // The input is 500 hops long and is built before the timed loop starts.
  run_hops(state, *runner, noise(480 * 500));
}
// Only aggregates over the nine repetitions are printed, with the minimum added to the library's
// own statistics.
BENCHMARK(BM_ProcessModelNoise)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ComputeStatistics("min", fastest)->ReportAggregatesOnly(true);

// Speech in white noise at 5 dB SNR: most hops run all three networks (noise
// alone runs only the encoder).
void BM_ProcessModelSpeech(benchmark::State& state) {
  // Synthesis can fail, so it is checked together with the runner, and its cost stays outside the
  // timing.
  auto speech = testing::synthesise_speech("Every call sounds clearer when the noise around you disappears.");
  auto runner = DfRunner::create(*DfParams::default_params(), engine_settings());
  if (!speech || !runner) {
    state.SkipWithError("no speech or no runner");
    return;
  }
  run_hops(state, *runner, testing::mix_at_snr(*speech, testing::white_noise(speech->size(), 3), 5.0f));
}
BENCHMARK(BM_ProcessModelSpeech)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ComputeStatistics("min", fastest)->ReportAggregatesOnly(true);

// The argument is the lsnr that the scripted networks report, which decides the stages the runner
// goes through.
void BM_ProcessSignalOnly(benchmark::State& state) {
  const float lsnr = static_cast<float>(state.range(0));
  // The third argument replaces the construction of the real networks, so the hops are timed
  // without the cost of inference. The callback ignores the settings it is given and captures lsnr
  // by value.
  auto runner = DfRunner::create(*DfParams::default_params(), engine_settings(),
                                 [lsnr](const DfParams&, const IniSection&, const IniSection&, const DfRunSettings&)
                                     -> Expected<std::unique_ptr<DfNetworks>> {
                                   auto networks = std::make_unique<testing::ScriptedNetworks>(1, 32, 96, 5, 1);
                                   networks->lsnr = lsnr;
                                   return std::unique_ptr<DfNetworks>(std::move(networks));
                                 });
  run_hops(state, *runner, noise(480 * 500));
}
// 15 takes the path through both decoders, 40 the one through neither.
BENCHMARK(BM_ProcessSignalOnly)->Arg(15)->Arg(40)->Unit(benchmark::kMicrosecond);

void BM_DecodeArchive(benchmark::State& state) {
  for (auto _ : state) {
    auto params = DfParams::default_params();
    benchmark::DoNotOptimize(params);
  }
}
BENCHMARK(BM_DecodeArchive)->Unit(benchmark::kMillisecond);

// The parameters are decoded anew in each iteration, so this time includes what BM_DecodeArchive
// measures; the difference is roughly the preparation of the runner.
void BM_Create(benchmark::State& state) {
  for (auto _ : state) {
    auto runner = DfRunner::create(*DfParams::default_params(), engine_settings());
    benchmark::DoNotOptimize(runner);
  }
}
BENCHMARK(BM_Create)->Unit(benchmark::kMillisecond)->Repetitions(9)->ComputeStatistics("min", fastest)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace orvena::deepfilter
