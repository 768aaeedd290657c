// The DeepFilterNet3 denoiser behind the engine's denoiser interface: one
// runner (deepfilter/df_runner.h) built from the model archive stored in the
// program, fed one 480-sample frame per pipeline cycle. It limits its own
// attenuation, and delays the signal by 1440 samples.
//
//   auto denoiser = DeepFilterDenoiser::try_new();   // loads the three networks
//   if (!denoiser) fall back to RNNoise with denoiser.error().message();
//   (*denoiser)->process_frame(frame);                // on the pipeline thread
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/error.h"
#include "deepfilter/df_runner.h"
#include "deepfilter/take_networks.h"
#include "engine/denoise/factory.h"
#include "engine/denoise/traits.h"

namespace orvena::engine {

class DeepFilterDenoiser final : public DenoiseEngine {
 public:
  // The runner over the stored archive, with the engine's settings. Logs
  // "DeepFilterNet initialized" on success; returns the runner's error otherwise.
  static Expected<std::unique_ptr<DeepFilterDenoiser>> try_new();
  // The same over another archive (tests hand in damaged ones); `archive`
  // must outlive the denoiser, which rebuilds from it on reset().
  static Expected<std::unique_ptr<DeepFilterDenoiser>> try_new(std::span<const std::uint8_t> archive);
  // Around a runner built elsewhere (tests drive it with scripted networks);
  // reset() rebuilds from the stored archive.
  static std::unique_ptr<DeepFilterDenoiser> from_runner(deepfilter::DfRunner runner);

  // The first hop_size samples of `frame` go through the runner; on a runner
  // error the frame is left as it was and a warning is logged.
  void process_frame(std::span<float> frame) noexcept override;
  // A new runner from the same archive, without limit; the old one stays when that fails.
  void reset() override;
  std::size_t latency() const noexcept override { return 1440; }
  // nullopt asks for 100 dB, which the runner takes as no limit.
  bool set_attenuation_limit(std::optional<float> limit_db) noexcept override;

 private:
  DeepFilterDenoiser(deepfilter::DfRunner runner, std::optional<std::span<const std::uint8_t>> archive);
  static Expected<std::unique_ptr<DeepFilterDenoiser>> try_new_from(
      std::optional<std::span<const std::uint8_t>> archive);

  deepfilter::DfRunner runner_;
  std::optional<std::span<const std::uint8_t>> archive_;  // nullopt: the stored one
  std::vector<float> input_block_;
  std::vector<float> output_block_;
};

// DeepFilterNet over a whole take (offline processing): the runner records
// the encoder's inputs in one pass, the three networks then run once over
// the take (deepfilter/take_networks.h), and each replayer denoises the take
// as a fresh DeepFilterDenoiser would, without network steps.
class DeepFilterTake final : public TakeDenoiser {
 public:
  // Over the stored archive, with the engine's settings.
  static Expected<std::unique_ptr<DeepFilterTake>> create();

  Expected<std::unique_ptr<DenoiseEngine>> recorder() override;
  Status finish() override;
  Expected<std::unique_ptr<DenoiseEngine>> replayer() override;

 private:
  DeepFilterTake(deepfilter::DfParams params, std::shared_ptr<deepfilter::TakeNetworks> take);
  Expected<std::unique_ptr<DenoiseEngine>> denoiser(const deepfilter::DfNetworkBuilder& networks) const;

  deepfilter::DfParams params_;
  std::shared_ptr<deepfilter::TakeNetworks> take_;
};

// The runner settings the engine uses.
deepfilter::DfRunSettings engine_df_run_settings();

}  // namespace orvena::engine
