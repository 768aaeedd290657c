/*
 * Turns rows of log-mel features into a unit-length speaker embedding: checks the shape, runs the
 * owned network and scales its output.
 */
#include "engine/voicelock/embedder.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <utility>

#include "engine/voicelock/fbank.h"

namespace orvena::voicelock {

Embedder::Embedder(std::unique_ptr<SpeakerNetwork> network) : network_(std::move(network)) {
  assert(network_ && "an embedder runs a network");
}

Expected<std::vector<float>> Embedder::embed(size_t frames, std::span<const float> features) {
  // The frame count is checked first, so input wrong in both ways reports too few frames; neither
  // refusal reaches the network.
  if (frames < kMinEmbeddingFrames) return Error("not enough frames for an embedding");
  if (features.size() != frames * kMelBands) return Error("feature shape mismatch");
  auto output = network_->run(static_cast<std::uint32_t>(frames), features);
  if (!output) return std::move(output).error();
  std::vector<float> embedding = std::move(*output);
  float sum = -0.0f;
  for (const float value : embedding) sum += value * value;
  // The floor makes an all-zero output 0 / 1e-9, which stays 0, where 0 / 0 would give NaN.
  const float norm = std::max(std::sqrt(sum), 1e-9f);
  for (float& value : embedding) value /= norm;
  return embedding;
}

std::filesystem::path model_path(const std::filesystem::path& app_data_dir) {
  return app_data_dir / "models" / "speaker_resnet34.onnx";
}

}  // namespace orvena::voicelock
