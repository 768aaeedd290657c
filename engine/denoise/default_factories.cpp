// The program's denoiser pair: DeepFilterNet, then RNNoise, and DeepFilterNet
// over a whole take for offline processing. Kept apart from the choice itself
// (factory.cpp) so that the choice builds and is tested without either noise
// suppressor.
#include "engine/denoise/deepfilter.h"
#include "engine/denoise/factory.h"
#include "engine/denoise/rnnoise.h"

namespace orvena::engine {

const DenoiserFactories& default_denoiser_factories() {
  static const DenoiserFactories factories{
      []() -> Expected<std::unique_ptr<DenoiseEngine>> {
        auto denoiser = DeepFilterDenoiser::try_new();
        if (!denoiser) return std::move(denoiser).error();
        return std::unique_ptr<DenoiseEngine>(std::move(*denoiser));
      },
      []() -> std::unique_ptr<DenoiseEngine> { return RnnoiseDenoiser::create(); }};
  return factories;
}

const TakeDenoiserFactory& default_take_denoiser_factory() {
  static const TakeDenoiserFactory factory = []() -> Expected<std::unique_ptr<TakeDenoiser>> {
    auto take = DeepFilterTake::create();
    if (!take) return std::move(take).error();
    return std::unique_ptr<TakeDenoiser>(std::move(*take));
  };
  return factory;
}

}  // namespace orvena::engine
