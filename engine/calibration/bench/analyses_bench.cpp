// The analysis of one 15-second calibration take, step by step: the run does
// all of it once, between the recording and the "analyzing" event.
#include <benchmark/benchmark.h>

#include "engine/calibration/environment.h"
#include "engine/calibration/signal.h"
#include "engine/calibration/speech.h"
#include "engine/calibration/testing/fake_capture.h"
#include "engine/calibration/vad.h"

namespace orvena::engine::calibration {
namespace {

// Built on the first call and kept for the rest of the process; later calls return a reference, so
// the benchmarks share one set of samples and a timed loop copies nothing when it asks for them.
const std::vector<float>& take() {
  static const std::vector<float> samples = testing::alternating_take();
  return samples;
}

void BM_DetectSegments(benchmark::State& state) {
  // DoNotOptimize makes the result count as used; without it the optimizer could drop work whose
  // value nobody reads.
  for (auto _ : state) benchmark::DoNotOptimize(detect_segments(take()));
}
BENCHMARK(BM_DetectSegments)->Unit(benchmark::kMillisecond);

void BM_SignalAnalysis(benchmark::State& state) {
  // Done before the loop so that the segment search, and building the take if no benchmark has
  // asked for it yet, stay out of the measured time.
  const auto segments = detect_segments(take());
  for (auto _ : state) benchmark::DoNotOptimize(signal::analyze(take(), segments));
}
BENCHMARK(BM_SignalAnalysis)->Unit(benchmark::kMillisecond);

void BM_EnvironmentAnalysis(benchmark::State& state) {
  const auto segments = detect_segments(take());
  for (auto _ : state) benchmark::DoNotOptimize(environment::analyze(take(), segments));
}
BENCHMARK(BM_EnvironmentAnalysis)->Unit(benchmark::kMillisecond);

void BM_SpeechAnalysis(benchmark::State& state) {
  const auto segments = detect_segments(take());
  for (auto _ : state) benchmark::DoNotOptimize(speech::analyze(take(), segments));
}
BENCHMARK(BM_SpeechAnalysis)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvena::engine::calibration
