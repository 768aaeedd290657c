// Test support: small speaker models that meet the speaker model's contract
// (input 0: f32 [1, n, 80] log-mel frames; output 0: an f32 embedding),
// written once per test run into the test's temporary folder.
//
//   auto embedder = Embedder::load(testing::test_models().spectral_shape);
#pragma once

#include <filesystem>

namespace orvena::voicelock::testing {

struct TestModels {
  // Per-band variance of the features over time, centred across bands and
  // projected to 32 values: voices whose energy sits in different bands, and
  // varies there at the syllable rate, point different ways.
  std::filesystem::path spectral_shape;
  // An all-zero embedding of 80 values.
  std::filesystem::path silent;
};

const TestModels& test_models();

}  // namespace orvena::voicelock::testing
