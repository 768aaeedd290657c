// Cost of one 480-sample frame of the recurrent denoiser on one core, on a
// voiced signal in noise so that every frame runs the network and the pitch
// filter.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "rnnoise/denoise_state.h"
#include "rnnoise/pitch.h"
#include "common/flush_denormals.h"
#include "embedded/embedded_rnn_weights.h"
#include "rnnoise/real_fft.h"
#include "rnnoise/rnn_layers.h"
#include "rnnoise/rnn_weights.h"

namespace orvena::rnnoise {
namespace {

std::vector<float> voiced_in_noise(std::size_t frames) {
  std::mt19937 rng(1);
  std::normal_distribution<float> noise(0.0f, 1000.0f);
  std::vector<float> out(frames * FRAME_SIZE);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const float t = static_cast<float>(i % 213);
    out[i] = 8000.0f * std::exp(-t / 30.0f) * std::cos(0.12f * t) + noise(rng);
  }
  return out;
}

void BM_ProcessFrame(benchmark::State& bench) {
  constexpr std::size_t kFrames = 200;
  const std::vector<float> in = voiced_in_noise(kFrames);
  std::vector<float> out(FRAME_SIZE);
  auto state = DenoiseState::create();
  std::size_t frame = 0;
  for (auto _ : bench) {
    const float probability =
        state->process_frame(std::span<float, FRAME_SIZE>(out.data(), FRAME_SIZE),
                             std::span<const float, FRAME_SIZE>(in.data() + frame * FRAME_SIZE, FRAME_SIZE));
    benchmark::DoNotOptimize(probability);
    benchmark::ClobberMemory();
    frame = (frame + 1) % kFrames;
  }
  bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(BM_ProcessFrame)->Repetitions(5)->ReportAggregatesOnly(true);

// The parts of a frame, to see where the time goes.
void BM_ForwardTransform(benchmark::State& bench) {
  const std::vector<float> in = voiced_in_noise(2);
  RealFft fft;
  Spectrum spectrum;
  for (auto _ : bench) {
    fft.forward(std::span<const float, kWindowSize>(in.data(), kWindowSize), spectrum);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ForwardTransform);

void BM_InverseTransform(benchmark::State& bench) {
  const std::vector<float> in = voiced_in_noise(2);
  RealFft fft;
  Spectrum spectrum;
  fft.forward(std::span<const float, kWindowSize>(in.data(), kWindowSize), spectrum);
  std::vector<float> out(kWindowSize);
  for (auto _ : bench) {
    fft.inverse(spectrum, std::span<float, kWindowSize>(out.data(), kWindowSize));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_InverseTransform);

// The largest layer of the network, on values from a frame of speech.
void BM_DenoiseGruLayer(benchmark::State& bench) {
  const auto model = parse_rnn_weights(embedded_rnn_weights());
  const GruLayer& layer = model->denoise_gru;
  std::vector<float> state(layer.n_out, 0.1f);
  std::vector<float> in(layer.n_in);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = std::sin(0.3f * static_cast<float>(i));
  // As in a frame: the state decays into subnormal values here.
  FlushDenormals flush;
  for (auto _ : bench) {
    eval_gru_layer(layer, state, in);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DenoiseGruLayer);

void BM_SearchPitch(benchmark::State& bench) {
  const std::vector<float> in = voiced_in_noise(4);
  PitchScratch scratch;
  PitchEstimate pitch{};
  for (auto _ : bench) {
    pitch = search_pitch(std::span<const float, kPitchBufferSize>(in.data(), kPitchBufferSize), pitch, scratch);
    benchmark::DoNotOptimize(pitch);
  }
}
BENCHMARK(BM_SearchPitch);

}  // namespace
}  // namespace orvena::rnnoise
