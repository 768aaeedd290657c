// One speaker embedding of a 1.5 s window (148 frames) with the runtime's
// ResNet34-shaped stand-in for the speaker model. Weights are random: the
// cost, not the result, is measured.
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/voicelock/embedder.h"
#include "engine/voicelock/fbank.h"
#include "nn/testing/resnet34.h"

namespace orvena::voicelock {
namespace {

std::filesystem::path write_model() {
  const auto path = std::filesystem::temp_directory_path() / "voicelock_bench_speaker_resnet34.onnx";
  const std::vector<std::uint8_t> bytes = nn::testing::build_resnet34_speaker_model(7);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  return path;
}

std::vector<float> speech_like(size_t length) {
  std::mt19937 generator(5);
  std::normal_distribution<float> normal(0.0f, 0.02f);
  std::vector<float> samples(length);
  for (size_t i = 0; i < length; ++i) {
    const float syllable = (i / 9600) % 2 == 0 ? 1.0f : 0.1f;
    samples[i] = syllable * 0.2f * std::sin(0.03f * static_cast<float>(i)) + normal(generator);
  }
  return samples;
}

// The plan is built by the first call (outside the timing); each iteration
// is one embedding of 148 frames, as the worker makes every second.
void BM_Embedding148Frames(benchmark::State& state) {
  auto embedder = Embedder::load(write_model());
  if (!embedder) {
    state.SkipWithError(embedder.error().chain().c_str());
    return;
  }
  const Features features = fbank_16k(resample_48k_to_16k(speech_like(72000)));
  if (auto first = embedder->embed(features.frames, features.values); !first) {
    state.SkipWithError(first.error().chain().c_str());
    return;
  }
  for (auto _ : state) {
    auto embedding = embedder->embed(features.frames, features.values);
    benchmark::DoNotOptimize(embedding);
  }
}
BENCHMARK(BM_Embedding148Frames)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the worker does per decision: features and embedding of 1.5 s.
void BM_Embed48kWindow(benchmark::State& state) {
  auto embedder = Embedder::load(write_model());
  if (!embedder) {
    state.SkipWithError(embedder.error().chain().c_str());
    return;
  }
  const std::vector<float> window = speech_like(72000);
  if (auto first = embed_48k(*embedder, window); !first) {
    state.SkipWithError(first.error().chain().c_str());
    return;
  }
  for (auto _ : state) {
    auto embedding = embed_48k(*embedder, window);
    benchmark::DoNotOptimize(embedding);
  }
}
BENCHMARK(BM_Embed48kWindow)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace orvena::voicelock
