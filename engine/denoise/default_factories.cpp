// The program's denoiser pair: DeepFilterNet, then RNNoise. Kept apart from
// the choice itself (factory.cpp) so that the choice builds and is tested
// without either noise suppressor.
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

}  // namespace orvena::engine
