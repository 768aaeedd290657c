// The speaker-embedding network: from 80-band log-mel frames to a
// unit-length speaker embedding. Two embeddings of the same speaker have a
// high cosine similarity.
//
//   auto embedder = Embedder::load(model_path(data_dir));
//   if (!embedder) return Error("…", embedder.error());
//   auto embedding = embedder->embed(features.frames, features.values);
//
// The model's contract: input 0 takes f32 [1, n, 80] (n ≥ 25), output 0 is an
// f32 tensor whose elements, in row-major order, are the embedding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"

namespace orvena::voicelock {

inline constexpr size_t kMinEmbeddingFrames = 25;

// What the embedder asks of the model runtime: run the network on n frames,
// preparing (and keeping) an execution plan for each new n. Tests substitute
// scripted networks to steer the worker's decisions.
class SpeakerNetwork {
 public:
  virtual ~SpeakerNetwork() = default;
  // Output 0 for input 0 = features as f32 [1, frames, 80].
  virtual Expected<std::vector<float>> run(std::uint32_t frames, std::span<const float> features) = 0;
  // Execution plans kept, one per frame count seen.
  virtual size_t plan_count() const = 0;
};

class Embedder {
 public:
  // Reads and parses the ONNX model at `path` (memory-mapped, not copied).
  static Expected<Embedder> load(const std::filesystem::path& path);
  explicit Embedder(std::unique_ptr<SpeakerNetwork> network);

  // A unit-length embedding (or all zeros when the output's norm is below
  // 1e-9) for `frames` rows of 80 features. Not thread-safe: the caller
  // (Voice Lock, under its lock) gives it exclusive use.
  Expected<std::vector<float>> embed(size_t frames, std::span<const float> features);

  size_t plan_count() const { return network_->plan_count(); }

 private:
  std::unique_ptr<SpeakerNetwork> network_;
};

// <application data directory>/models/speaker_resnet34.onnx; nothing is created.
std::filesystem::path model_path(const std::filesystem::path& app_data_dir);

}  // namespace orvena::voicelock
