// Speaker features for one 1.5 s window, and the gate's cost per frame on the
// pipeline thread.
#include <cmath>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/voicelock/fbank.h"
#include "engine/voicelock/gate.h"

namespace orvena::voicelock {
namespace {

std::vector<float> speech_like(size_t length) {
  std::mt19937 generator(11);
  std::normal_distribution<float> normal(0.0f, 0.02f);
  std::vector<float> samples(length);
  for (size_t i = 0; i < length; ++i) samples[i] = 0.2f * std::sin(0.03f * static_cast<float>(i)) + normal(generator);
  return samples;
}

void BM_FeaturesOf1500ms(benchmark::State& state) {
  const std::vector<float> window = speech_like(72000);
  for (auto _ : state) {
    const Features features = fbank_16k(resample_48k_to_16k(window));
    benchmark::DoNotOptimize(features.values.data());
  }
}
BENCHMARK(BM_FeaturesOf1500ms)->Unit(benchmark::kMillisecond);

void BM_Decimate1500ms(benchmark::State& state) {
  const std::vector<float> window = speech_like(72000);
  for (auto _ : state) benchmark::DoNotOptimize(resample_48k_to_16k(window).data());
}
BENCHMARK(BM_Decimate1500ms)->Unit(benchmark::kMillisecond);

// state.range(0): 0 Voice Lock off (settled, frame untouched), 1 on and
// tapping with an open gate, 2 on, tapping and ducking a foreign speaker.
void BM_GateFrame(benchmark::State& state) {
  const auto mode = state.range(0);
  auto enabled = std::make_shared<std::atomic<bool>>(mode > 0);
  auto shared = std::make_shared<GateShared>();
  if (mode == 2) {
    shared->decided_segment.store(1);
    shared->store_state(GateState::Foreign);
  }
  auto ring = make_spsc_ring<TapFrame>(kTapRingFrames);
  RtGate gate(std::move(ring.producer), enabled, shared);
  const std::vector<float> source = speech_like(kFrameSamples);
  std::vector<float> frame(kFrameSamples);
  TapFrame drained;
  int queued = 0;
  for (auto _ : state) {
    std::copy(source.begin(), source.end(), frame.begin());
    gate.process(frame);
    benchmark::DoNotOptimize(frame.data());
    // The worker's side, outside the timing: keep the ring from filling so
    // that every frame pays for its copy.
    if (++queued == static_cast<int>(kTapRingFrames)) {
      state.PauseTiming();
      while (ring.consumer.pop(drained)) {
      }
      queued = 0;
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_GateFrame)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orvena::voicelock
