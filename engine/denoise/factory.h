// Chooses the noise suppressor every time a pipeline or an offline pass
// starts: DeepFilterNet whenever it can be built, RNNoise otherwise.
//
//   auto denoiser = create_denoise_engine();   // the program's two adapters
//
// The choice itself is separate from the adapters, so tests (and the offline
// processing's tests) can hand in their own pair.
#pragma once

#include <functional>
#include <memory>

#include "common/error.h"
#include "engine/denoise/traits.h"

namespace orvena::engine {

struct DenoiserFactories {
  // DeepFilterNet: fails when its model cannot be set up.
  std::function<Expected<std::unique_ptr<DenoiseEngine>>()> preferred;
  // RNNoise: always available.
  std::function<std::unique_ptr<DenoiseEngine>()> fallback;
};

// Never fails: logs which denoiser it chose, and why it fell back.
std::unique_ptr<DenoiseEngine> create_denoise_engine(const DenoiserFactories& factories);

// The program's pair (DeepFilterDenoiser::try_new, then a fresh
// RnnoiseDenoiser); defined beside the two adapters, in default_factories.cpp.
const DenoiserFactories& default_denoiser_factories();

inline std::unique_ptr<DenoiseEngine> create_denoise_engine() {
  return create_denoise_engine(default_denoiser_factories());
}

}  // namespace orvena::engine
