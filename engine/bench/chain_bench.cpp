// The chain per 480-sample frame, without a real denoiser: a denoiser that
// limits itself (no mix) and one that cannot (the delayed dry/wet mix).
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "engine/chain.h"
#include "engine/denoise/testing/delay_denoiser.h"

namespace orvena::engine {
namespace {

std::vector<float> noise(std::size_t n, float amplitude) {
  std::mt19937 random(1);
  std::uniform_real_distribution<float> uniform(-amplitude, amplitude);
  std::vector<float> s(n);
  for (float& x : s) x = uniform(random);
  return s;
}

// Arguments: native limit (1) or dry/wet mix (0); Auto strength (1) or High (0).
void BM_ChainFrame(benchmark::State& state) {
  const bool native = state.range(0) != 0;
  const bool automatic = state.range(1) != 0;
  Chain chain(std::make_unique<testing::DelayDenoiser>(native ? 0 : 480, 1.0f, native));
  chain.apply_config(PipelineConfig{});
  // Speech-like level changes keep the gain control moving.
  auto source = noise(480 * 200, 0.1f);
  for (std::size_t i = 0; i < source.size(); ++i) source[i] *= 0.2f + static_cast<float>((i / 4800) % 5);
  std::vector<float> frame(480);
  std::size_t at = 0;
  for (auto _ : state) {
    std::copy_n(source.begin() + static_cast<std::ptrdiff_t>(at), 480, frame.begin());
    at = (at + 480) % source.size();
    float sum = 0.0f;
    for (const float x : frame) sum += x * x;
    const AttenuationLimit adaptive = chain.adaptive().update(std::sqrt(sum / 480.0f));
    chain.process_frame(frame, attenuation_for(automatic ? Strength::Auto : Strength::High, adaptive), nullptr);
    benchmark::DoNotOptimize(frame.data());
  }
}
BENCHMARK(BM_ChainFrame)->ArgsProduct({{1, 0}, {0, 1}})->ArgNames({"native", "auto"});

// A 15-second take (the calibration's length) through offline processing
// with the program's denoisers: frame by frame (0) or with the networks
// batched over the take (1).
void BM_ProcessOffline15s(benchmark::State& state) {
  auto take = noise(48000 * 15, 0.05f);
  for (std::size_t i = 0; i < take.size(); ++i) {
    take[i] += 0.2f * static_cast<float>(std::sin(0.05 * static_cast<double>(i))) * static_cast<float>((i / 24000) % 2);
  }
  const TakeDenoiserFactory batched = state.range(0) != 0 ? default_take_denoiser_factory() : TakeDenoiserFactory{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(process_offline(PipelineConfig{}, take, Strength::Auto, default_denoiser_factories(), batched));
  }
}
BENCHMARK(BM_ProcessOffline15s)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace orvena::engine
