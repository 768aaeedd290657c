// Test support: runs a model over a whole sequence and frame by frame and
// compares the two, the check every streaming test makes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "nn/model.h"

namespace orvena::nn::testing {

struct StreamingInput {
  Shape shape;  // with the symbol on the time axis
};

struct StreamingComparison {
  std::vector<std::int64_t> delays;  // per output
  float max_difference = 0.0f;       // over all outputs and compared frames
  std::int64_t compared_frames = 0;
};

// Random inputs of `frames` frames (fixed seed): the whole-sequence plan's
// output frame t against the pulsed output of step t + delay, for every t
// whose output does not reach past the end of the sequence (`tail` frames
// of lookahead at the end are left out).
Expected<StreamingComparison> compare_streaming(const Model& model, const std::vector<StreamingInput>& inputs,
                                                std::int64_t frames, std::int64_t tail, unsigned seed);

}  // namespace orvena::nn::testing
