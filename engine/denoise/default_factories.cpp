// The program's two denoisers, in the order the engine tries them.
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
      [] { return std::unique_ptr<DenoiseEngine>(RnnoiseDenoiser::create()); },
  };
  return factories;
}

}  // namespace orvena::engine
