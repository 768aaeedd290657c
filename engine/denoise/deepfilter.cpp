/*
 * Runs mono audio through a DeepFilterNet runner, live or over a whole take. The public
 * constructors pass through one builder that loads parameters and applies the shared engine
 * settings, and a reset goes through it again. Each frame is copied into a block of one hop,
 * processed into a second block and copied back only on success. For a take, the recorder pass
 * must come first, then finish(), then the replayers, because all of them work on the same shared
 * network object.
 */
#include "engine/denoise/deepfilter.h"

#include <algorithm>

#include "common/log.h"
#include "common/realtime_log.h"

namespace orvena::engine {
namespace {

constexpr const char* kTarget = "orvena_engine::denoise::deepfilter";

// Without an archive the default parameters are used. A failure to read the parameters returns
// before any runner is created, so the caller gets the error of the step that failed.
Expected<deepfilter::DfRunner> build_runner(std::optional<std::span<const std::uint8_t>> archive) {
  auto params = archive ? deepfilter::DfParams::from_bytes(*archive) : deepfilter::DfParams::default_params();
  if (!params) return std::move(params).error();
  return deepfilter::DfRunner::create(std::move(*params), engine_df_run_settings());
}

}  // namespace

// The live runner, the take's networks and the take's runners all use these values, so a change
// here reaches batched and frame-by-frame processing alike.
deepfilter::DfRunSettings engine_df_run_settings() {
  deepfilter::DfRunSettings settings;
  settings.channel_count = 1;
  settings.postfilter_beta = 0.02f;
  settings.attenuation_limit_db = 100.0f;
  settings.min_lsnr_db = -10.0f;
  settings.max_lsnr_erb_db = 30.0f;
  settings.max_lsnr_df_db = 20.0f;
  settings.mask_reduction = 2;
  settings.postfilter_enabled = 0;
  return settings;
}

DeepFilterDenoiser::DeepFilterDenoiser(deepfilter::DfRunner runner,
                                       std::optional<std::span<const std::uint8_t>> archive)
    : runner_(std::move(runner)), archive_(archive) {
  // Read from the member, since the `runner` argument has already been moved from. Sizing both
  // blocks here spares process_frame the allocation.
  const std::size_t hop = runner_.hop_size();
  ORVENA_INFO(kTarget, "DeepFilterNet initialized", log::field("hop_size", hop));
  input_block_.assign(hop, 0.0f);
  output_block_.assign(hop, 0.0f);
}

Expected<std::unique_ptr<DeepFilterDenoiser>> DeepFilterDenoiser::try_new_from(
    std::optional<std::span<const std::uint8_t>> archive) {
  auto runner = build_runner(archive);
  if (!runner) return std::move(runner).error();
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<DeepFilterDenoiser>(new DeepFilterDenoiser(std::move(*runner), archive));
}

Expected<std::unique_ptr<DeepFilterDenoiser>> DeepFilterDenoiser::try_new() { return try_new_from(std::nullopt); }

Expected<std::unique_ptr<DeepFilterDenoiser>> DeepFilterDenoiser::try_new(std::span<const std::uint8_t> archive) {
  return try_new_from(archive);
}

std::unique_ptr<DeepFilterDenoiser> DeepFilterDenoiser::from_runner(deepfilter::DfRunner runner) {
  return std::unique_ptr<DeepFilterDenoiser>(new DeepFilterDenoiser(std::move(runner), std::nullopt));
}

void DeepFilterDenoiser::process_frame(std::span<float> frame) noexcept {
  // Bounds both copies: with a hop of 480, a 500-sample frame gives n = 480 and its last 20
  // samples stay untouched.
  const std::size_t n = std::min(frame.size(), input_block_.size());
  std::copy_n(frame.begin(), n, input_block_.begin());
  auto lsnr = runner_.process(input_block_, output_block_);
  if (!lsnr) {
    ORVENA_RT_WARN(kTarget, "DeepFilter error: {}", lsnr.error().message());
    return;
  }
  std::copy_n(output_block_.begin(), n, frame.begin());
}

void DeepFilterDenoiser::reset() {
  // Build first, replace second: a failed build leaves runner_ usable.
  auto runner = build_runner(archive_);
  if (runner) runner_ = std::move(*runner);
}

bool DeepFilterDenoiser::set_attenuation_limit(std::optional<float> limit_db) noexcept {
  // The same 100 dB as in engine_df_run_settings(), so clearing the limit gives the value a new
  // runner starts with. Keep the two equal.
  runner_.set_atten_lim(limit_db.value_or(100.0f));
  return true;
}

Expected<std::unique_ptr<DeepFilterTake>> DeepFilterTake::create() {
  auto params = deepfilter::DfParams::default_params();
  if (!params) return std::move(params).error();
  // Must come before the return below, which moves `params` away.
  auto take = deepfilter::TakeNetworks::create(*params, engine_df_run_settings());
  return std::unique_ptr<DeepFilterTake>(new DeepFilterTake(std::move(*params), std::move(take)));
}

DeepFilterTake::DeepFilterTake(deepfilter::DfParams params, std::shared_ptr<deepfilter::TakeNetworks> take)
    : params_(std::move(params)), take_(std::move(take)) {}

Expected<std::unique_ptr<DenoiseEngine>> DeepFilterTake::denoiser(const deepfilter::DfNetworkBuilder& networks) const {
  // params_ is passed without a move, so it stays intact for the next recorder or replayer.
  auto runner = deepfilter::DfRunner::create(params_, engine_df_run_settings(), networks);
  if (!runner) return std::move(runner).error();
  return std::unique_ptr<DenoiseEngine>(DeepFilterDenoiser::from_runner(std::move(*runner)));
}

Expected<std::unique_ptr<DenoiseEngine>> DeepFilterTake::recorder() { return denoiser(take_->recorder()); }

Status DeepFilterTake::finish() { return take_->finish(); }

Expected<std::unique_ptr<DenoiseEngine>> DeepFilterTake::replayer() { return denoiser(take_->replayer()); }

}  // namespace orvena::engine
