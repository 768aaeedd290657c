// The ResNet34-shaped speaker network on one core: one embedding of 148
// frames, and the preparation of its plan.
#include <benchmark/benchmark.h>

#include <random>

#include "nn/model.h"
#include "nn/testing/resnet34.h"

namespace orvena::nn {
namespace {

Plan plan_for(const Model& model, std::int64_t frames) {
  // Setting the input shape changes the model, so it is done on a copy and the caller can plan
  // from the same parsed model again.
  Model copy = model;
  (void)copy.set_input_fact(0, {1, frames, 80});
  auto typed = copy.analyse();
  (void)typed->optimise();
  return std::move(*typed->plan());
}

void BM_SpeakerResNet34Embedding(benchmark::State& state) {
  const auto bytes = testing::build_resnet34_speaker_model(5);
  const Model model = std::move(*Model::load_bytes(bytes));
  const Plan plan = plan_for(model, 148);
  RunState run = plan.make_state();
  std::mt19937 rng(2);
  std::normal_distribution<float> normal;
  // One embedding takes 1 × 148 × 80 = 11840 values, drawn with a fixed seed before timing starts;
  // every iteration runs on them.
  for (float& v : run.input(0).values) v = normal(rng);
  for (auto _ : state) {
    run.run_step_rt();
    benchmark::DoNotOptimize(run.output(0).values.data());
  }
}
BENCHMARK(BM_SpeakerResNet34Embedding)->Unit(benchmark::kMillisecond);

void BM_SpeakerResNet34Plan(benchmark::State& state) {
  const auto bytes = testing::build_resnet34_speaker_model(5);
  const Model model = std::move(*Model::load_bytes(bytes));
  // Parsing happens before the loop, so an iteration covers the model copy, analysis, optimisation
  // and planning.
  for (auto _ : state) benchmark::DoNotOptimize(plan_for(model, 148));
}
BENCHMARK(BM_SpeakerResNet34Plan)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvena::nn
