/*
 * Tries the preferred denoiser and calls the fallback only when that fails, logging one line
 * either way.
 */
#include "engine/denoise/factory.h"

#include "common/log.h"

namespace orvena::engine {

namespace {
constexpr const char* kTarget = "orvena_engine::denoise";
}

std::unique_ptr<DenoiseEngine> create_denoise_engine(const DenoiserFactories& factories) {
  auto preferred = factories.preferred();
  if (preferred) {
    ORVENA_INFO(kTarget, "Using DeepFilterNet for noise suppression");
    return std::move(*preferred);
  }
  // Only the outermost message is logged, not the errors it wraps.
  ORVENA_WARN(kTarget, "DeepFilterNet unavailable (" + preferred.error().message() +
                           "), falling back to RNNoise");
  return factories.fallback();
}

}  // namespace orvena::engine
