// One speaker embedding of a 1.5 s window (148 frames) with a network shaped
// like the ResNet34 speaker model: 32-channel stem, basic blocks [3, 4, 6, 3]
// at 32/64/128/256 channels, statistics pooling over time and a 256-value
// projection. Weights are random: the cost, not the result, is measured.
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
#include "nn/testing/onnx_builder.h"

namespace orvena::voicelock {
namespace {

using nn::testing::OnnxBuilder;

class ResNetWriter {
 public:
  std::string conv_bn(const std::string& input, std::int64_t in, std::int64_t out, std::int64_t kernel,
                      std::int64_t stride, bool relu) {
    const auto n = std::to_string(next_++);
    const std::int64_t fan_in = in * kernel * kernel;
    const auto weights = builder.constant("w" + n, {out, in, kernel, kernel},
                                          nn::testing::random_values(static_cast<size_t>(out * fan_in), next_,
                                                                     std::sqrt(6.0f / static_cast<float>(fan_in))));
    const std::int64_t pad = kernel / 2;
    std::string y = builder.node("Conv", {input, weights},
                                 {OnnxBuilder::ints("kernel_shape", {kernel, kernel}),
                                  OnnxBuilder::ints("strides", {stride, stride}),
                                  OnnxBuilder::ints("pads", {pad, pad, pad, pad})});
    const auto count = static_cast<size_t>(out);
    std::vector<float> scale = nn::testing::random_values(count, next_ + 1000, 0.2f);
    for (float& s : scale) s += 1.0f;
    y = builder.node("BatchNormalization",
                     {y, builder.constant("g" + n, {out}, scale),
                      builder.constant("b" + n, {out}, nn::testing::random_values(count, next_ + 2000, 0.1f)),
                      builder.constant("m" + n, {out}, std::vector<float>(count, 0.0f)),
                      builder.constant("v" + n, {out}, std::vector<float>(count, 1.0f))});
    return relu ? builder.node("Relu", {y}) : y;
  }

  std::string basic_block(const std::string& input, std::int64_t in, std::int64_t out, std::int64_t stride) {
    const std::string a = conv_bn(input, in, out, 3, stride, true);
    const std::string b = conv_bn(a, out, out, 3, 1, false);
    const std::string shortcut = (in == out && stride == 1) ? input : conv_bn(input, in, out, 1, stride, false);
    return builder.node("Relu", {builder.node("Add", {b, shortcut})});
  }

  std::vector<std::uint8_t> speaker_resnet34() {
    builder.input("features", {"1", "n", "80"});
    // [1, n, 80] → [1, 1, 80, n]: frequency as height, time as width.
    std::string x = builder.node("Transpose", {"features"}, {OnnxBuilder::ints("perm", {0, 2, 1})});
    x = builder.node("Unsqueeze", {x, builder.constant_i64("axis", {1}, {1})});
    x = conv_bn(x, 1, 32, 3, 1, true);
    std::int64_t channels = 32;
    const std::int64_t widths[] = {32, 64, 128, 256};
    const int blocks[] = {3, 4, 6, 3};
    for (int stage = 0; stage < 4; ++stage) {
      for (int block = 0; block < blocks[stage]; ++block) {
        const std::int64_t stride = (stage > 0 && block == 0) ? 2 : 1;
        x = basic_block(x, channels, widths[stage], stride);
        channels = widths[stage];
      }
    }
    // [1, 256, 10, T] → [1, 2560, T]; mean and standard deviation over T.
    x = builder.node("Reshape", {x, builder.constant_i64("pooled_shape", {3}, {1, 2560, -1})});
    const std::string mean = builder.node("ReduceMean", {x}, {OnnxBuilder::ints("axes", {2})});
    const std::string centred = builder.node("Sub", {x, mean});
    const std::string variance =
        builder.node("ReduceMean", {builder.node("Mul", {centred, centred})}, {OnnxBuilder::ints("axes", {2})});
    const std::string spread = builder.node("Sqrt", {builder.node("Add", {variance, builder.constant("eps", {1}, {1e-5f})})});
    std::string stats = builder.node("Concat", {mean, spread}, {OnnxBuilder::integer("axis", 1)});
    stats = builder.node("Reshape", {stats, builder.constant_i64("stats_shape", {2}, {1, 5120})});
    const auto projection = builder.constant("projection", {5120, 256},
                                             nn::testing::random_values(5120 * 256, 99, std::sqrt(6.0f / 5120.0f)));
    builder.output(builder.node("MatMul", {stats, projection}));
    return builder.bytes();
  }

 private:
  OnnxBuilder builder;
  unsigned next_ = 1;
};

std::filesystem::path write_model() {
  const auto path = std::filesystem::temp_directory_path() / "voicelock_bench_speaker_resnet34.onnx";
  const std::vector<std::uint8_t> bytes = ResNetWriter().speaker_resnet34();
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
