/*
 * Builds two small ONNX graphs in code and writes them as files for tests to load. Both graphs
 * start with the same stage, which reduces the frames to one mean square per band; one then
 * projects that to a short vector and the other multiplies it by zero. The files are written on
 * the first request, and later requests get the same paths.
 */
#include "engine/voicelock/testing/test_models.h"

#include <cstdint>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "nn/testing/onnx_builder.h"

namespace orvena::voicelock::testing {
namespace {

using nn::testing::OnnxBuilder;

constexpr std::int64_t kBands = 80;
constexpr std::int64_t kEmbedding = 32;

std::filesystem::path write(const std::filesystem::path& path, const OnnxBuilder& builder) {
  const std::vector<std::uint8_t> bytes = builder.bytes();
  // The temporary stream closes at the end of this statement, so the file is closed before its
  // path is returned.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  return path;
}

// Mean of the squared features over the frames, [1, 80].
std::string band_variance(OnnxBuilder& builder) {
  // The named dimension "n" leaves the frame count open.
  builder.input("features", {"1", "n", std::to_string(kBands)});
  const std::string squares = builder.node("Mul", {"features", "features"});
  // Axis 1 is the frames; without keepdims, [1, n, 80] becomes [1, 80].
  return builder.node("ReduceMean", {squares}, {OnnxBuilder::ints("axes", {1}), OnnxBuilder::integer("keepdims", 0)});
}

std::filesystem::path spectral_shape(const std::filesystem::path& dir) {
  // A random projection with every column centred: the embedding ignores a
  // level common to all bands and keeps the spectral shape.
  std::vector<float> projection = nn::testing::random_values(kBands * kEmbedding, 2024);
  for (std::int64_t k = 0; k < kEmbedding; ++k) {
    float mean = 0.0f;
    for (std::int64_t b = 0; b < kBands; ++b) mean += projection[b * kEmbedding + k] / kBands;
    // Each column now sums to about zero. A column {3, 1} becomes {1, -1}, so equal band values
    // {5, 5} contribute 5 - 5 = 0.
    for (std::int64_t b = 0; b < kBands; ++b) projection[b * kEmbedding + k] -= mean;
  }
  OnnxBuilder builder;
  const std::string variance = band_variance(builder);
  const std::string weights = builder.constant("projection", {kBands, kEmbedding}, projection);
  builder.output(builder.node("MatMul", {variance, weights}));
  return write(dir / "spectral_shape.onnx", builder);
}

std::filesystem::path silent(const std::filesystem::path& dir) {
  OnnxBuilder builder;
  const std::string variance = band_variance(builder);
  // The [1, 1] shape broadcasts, so the output keeps its 80 values.
  const std::string zero = builder.constant("zero", {1, 1}, {0.0f});
  builder.output(builder.node("Mul", {variance, zero}));
  return write(dir / "silent.onnx", builder);
}

}  // namespace

const TestModels& test_models() {
  static const TestModels models = [] {
    const auto dir = std::filesystem::path(::testing::TempDir()) / "voicelock_test_models";
    std::filesystem::create_directories(dir);
    return TestModels{spectral_shape(dir), silent(dir)};
  }();
  return models;
}

}  // namespace orvena::voicelock::testing
