// A ResNet34-shaped speaker-embedding network with random weights, for
// benchmarks and tests of the fixed-shape path (the speaker embedder's
// model is a downloaded file, so tests build a stand-in of the same shape).
//
// Input "feats" [1, T, 80] (log-mel frames), output "embs" [1, 256]:
// transpose to [1, 1, 80, T], 3×3 stem of 32 channels, basic blocks
// [3, 4, 6, 3] of 32, 64, 128, 256 channels (strides 1, 2, 2, 2), each conv
// followed by BatchNormalization, statistics pooling (mean and standard
// deviation over time) and a 5120 → 256 Gemm.
#pragma once

#include <cstdint>
#include <vector>

namespace orvena::nn::testing {

std::vector<std::uint8_t> build_resnet34_speaker_model(unsigned seed, std::int64_t opset = 13);

}  // namespace orvena::nn::testing
