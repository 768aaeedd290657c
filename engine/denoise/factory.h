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

// A denoiser for a whole take known in advance, whose networks run once over
// the take, batched along time, instead of once per frame (offline
// processing): `recorder` goes through one pass of the take, `finish` runs
// the networks, then every `replayer` denoises the take frame by frame as
// the live denoiser would. The recording pass must feed exactly the frames
// and limits the replays will.
class TakeDenoiser {
 public:
  virtual ~TakeDenoiser() = default;
  virtual Expected<std::unique_ptr<DenoiseEngine>> recorder() = 0;
  virtual Status finish() = 0;
  virtual Expected<std::unique_ptr<DenoiseEngine>> replayer() = 0;
};

using TakeDenoiserFactory = std::function<Expected<std::unique_ptr<TakeDenoiser>>()>;

// DeepFilterNet over a take (DeepFilterTake); in default_factories.cpp.
const TakeDenoiserFactory& default_take_denoiser_factory();

inline std::unique_ptr<DenoiseEngine> create_denoise_engine() {
  return create_denoise_engine(default_denoiser_factories());
}

}  // namespace orvena::engine
