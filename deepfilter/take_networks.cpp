/*
 * Runs the networks of a whole take in one batch. A recording DfNetworks appends every encoder
 * input to a shared Impl, finish() reorders those records, runs the encoder over all steps and
 * each decoder over the steps its lsnr selects, and a replaying DfNetworks hands the results back
 * one call at a time. The order is therefore record, finish(), replay. Every builder holds the
 * Impl by shared pointer, so runners stay valid after the TakeNetworks is gone.
 */
#include "deepfilter/take_networks.h"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "deepfilter/nn_networks.h"
#include "nn/plan.h"

namespace orvena::deepfilter {

// The state shared by recorder, finish() and replayers. Records and results are flat and
// step-major, so recording can append without knowing the take's length and replay can return a
// contiguous span per call.
struct TakeNetworks::Impl {
  DfParams params;
  DfRunSettings settings;
  std::optional<DfNetworkSpec> spec;  // read when the recording runner is built

  // Recorded encoder inputs, one step after another: [steps][channels × nb_erb]
  // and [steps][channels × 2 × nb_df].
  std::vector<float> feat_erb, feat_spec;
  std::size_t steps = 0;

  // Results of finish(): lsnr per step, the gains of each ERB decoder call
  // and the coefficients of each DF decoder call, in call order.
  bool finished = false;
  std::vector<float> lsnr;
  std::vector<float> gains, coefs;
  // Floats per decoder call, over all its rows or channels; they stay 0 when the decoder took no
  // step.
  std::size_t gains_size = 0, coefs_size = 0;
};

namespace {

class RecordingNetworks final : public DfNetworks {
 public:
  // The spec must already be set, since the buffer sizes come from it. take_ is declared before
  // the buffers and so is initialised before they read it.
  explicit RecordingNetworks(std::shared_ptr<TakeNetworks::Impl> take)
      : take_(std::move(take)),
        feat_erb_(take_->spec->channel_count * take_->spec->nb_erb),
        feat_spec_(take_->spec->channel_count * 2 * take_->spec->nb_df) {}

  std::span<float> feat_erb_rt() noexcept override { return feat_erb_; }
  std::span<float> feat_spec_rt() noexcept override { return feat_spec_; }

  // Offline only: the records grow with the take (an allocation failure
  // ends the program, as it would anywhere in the offline processing).
  Expected<float> run_encoder_rt() noexcept override {
    // The runner refills the same buffers on each hop, so the values have to be copied out here.
    take_->feat_erb.insert(take_->feat_erb.end(), feat_erb_.begin(), feat_erb_.end());
    take_->feat_spec.insert(take_->feat_spec.end(), feat_spec_.begin(), feat_spec_.end());
    ++take_->steps;
    return std::numeric_limits<float>::infinity();  // above every threshold: no decoder
  }
  Expected<std::span<const float>> run_erb_decoder_rt() noexcept override {
    return Error("the recording networks run no decoder");
  }
  Expected<std::span<const float>> run_df_decoder_rt() noexcept override {
    return Error("the recording networks run no decoder");
  }

 private:
  std::shared_ptr<TakeNetworks::Impl> take_;
  std::vector<float> feat_erb_, feat_spec_;
};

// Keeps three separate positions, because the decoders run on only some of the encoder's steps: if
// steps 0 and 3 passed the thresholds, the second decoder call belongs to step 3. The take is
// const and the positions are members, so several replays can read one take independently. The
// feature buffers only give the runner somewhere to write; their content is not read.
class ReplayNetworks final : public DfNetworks {
 public:
  explicit ReplayNetworks(std::shared_ptr<const TakeNetworks::Impl> take)
      : take_(std::move(take)),
        feat_erb_(take_->spec->channel_count * take_->spec->nb_erb),
        feat_spec_(take_->spec->channel_count * 2 * take_->spec->nb_df) {}

  std::span<float> feat_erb_rt() noexcept override { return feat_erb_; }
  std::span<float> feat_spec_rt() noexcept override { return feat_spec_; }

  Expected<float> run_encoder_rt() noexcept override {
    // Checks the stored results and not the recorded step count, so a take whose lsnr was cleared
    // by a failed finish() gives an error at once.
    if (step_ >= take_->lsnr.size()) return Error("the take has no step " + std::to_string(step_));
    return take_->lsnr[step_++];
  }
  Expected<std::span<const float>> run_erb_decoder_rt() noexcept override {
    const std::size_t n = take_->gains_size;
    // With three recorded calls of 32 gains, the fourth call needs 128 values where 96 exist and
    // is refused; the position moves only on success.
    if ((erb_calls_ + 1) * n > take_->gains.size()) return Error("the take has no further ERB decoder step");
    return std::span<const float>(take_->gains).subspan(n * erb_calls_++, n);
  }
  Expected<std::span<const float>> run_df_decoder_rt() noexcept override {
    const std::size_t n = take_->coefs_size;
    if ((df_calls_ + 1) * n > take_->coefs.size()) return Error("the take has no further DF decoder step");
    return std::span<const float>(take_->coefs).subspan(n * df_calls_++, n);
  }

 private:
  std::shared_ptr<const TakeNetworks::Impl> take_;
  std::vector<float> feat_erb_, feat_spec_;
  std::size_t step_ = 0, erb_calls_ = 0, df_calls_ = 0;
};

// Frames `picks` of a [outer, frames, inner] tensor into `to` ([outer, picks, inner]).
void take_frames(std::span<const float> from, std::size_t frames, std::size_t outer,
                 const std::vector<std::size_t>& picks, std::span<float> to) {
  // For 24 values with outer 2 and 4 frames, inner is 3. With picks {2, 3}, the first pick of the
  // second outer row is copied from (1 × 4 + 2) × 3 = 18 to (1 × 2 + 0) × 3 = 6. Outer and frames
  // must not be zero.
  const std::size_t inner = from.size() / (outer * frames);
  for (std::size_t o = 0; o < outer; ++o) {
    for (std::size_t k = 0; k < picks.size(); ++k) {
      std::copy_n(from.begin() + (o * frames + picks[k]) * inner, inner, to.begin() + (o * picks.size() + k) * inner);
    }
  }
}

// Writes step-major records [steps][outer × inner] as [outer, steps, inner].
void interleave_steps(const std::vector<float>& record, std::size_t steps, std::size_t outer, std::span<float> to) {
  // With 3 steps, outer 2 and inner 4, row 1 of step 1 moves from (1 × 2 + 1) × 4 = 12 to (1 × 3 +
  // 1) × 4 = 16. Steps must not be zero, which finish() ensures by returning early.
  const std::size_t inner = record.size() / (steps * outer);
  for (std::size_t t = 0; t < steps; ++t) {
    for (std::size_t o = 0; o < outer; ++o) {
      std::copy_n(record.begin() + (t * outer + o) * inner, inner, to.begin() + (o * steps + t) * inner);
    }
  }
}

// The reverse: [outer, steps, inner] to step-major [steps][outer × inner].
void split_steps(std::span<const float> from, std::size_t steps, std::size_t outer, std::vector<float>& to) {
  const std::size_t inner = from.size() / (steps * outer);
  to.resize(from.size());
  for (std::size_t o = 0; o < outer; ++o) {
    for (std::size_t t = 0; t < steps; ++t) {
      std::copy_n(from.begin() + (o * steps + t) * inner, inner, to.begin() + (t * outer + o) * inner);
    }
  }
}

}  // namespace

TakeNetworks::TakeNetworks(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::shared_ptr<TakeNetworks> TakeNetworks::create(DfParams params, const DfRunSettings& settings) {
  auto impl = std::make_unique<Impl>();
  impl->params = std::move(params);
  impl->settings = settings;
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<TakeNetworks>(new TakeNetworks(std::move(impl)));
}

DfNetworkBuilder TakeNetworks::recorder() {
  return [take = impl_](const DfParams&, const IniSection& config_df, const IniSection& config_deepfilternet,
                        const DfRunSettings& settings) -> Expected<std::unique_ptr<DfNetworks>> {
    auto spec = read_network_spec(config_df, config_deepfilternet, settings);
    if (!spec) return std::move(spec).error();
    // Has to come before the networks are built, as their constructor reads the spec; finish()
    // takes it as the sign that a recorder existed.
    take->spec = *spec;
    return std::unique_ptr<DfNetworks>(std::make_unique<RecordingNetworks>(take));
  };
}

DfNetworkBuilder TakeNetworks::replayer() {
  return [take = impl_](const DfParams&, const IniSection&, const IniSection&,
                        const DfRunSettings&) -> Expected<std::unique_ptr<DfNetworks>> {
    // Checked when the runner is built, not when replayer() is called, so the builder may be
    // obtained before finish().
    if (!take->finished) return Error("the take's networks have not run");
    return std::unique_ptr<DfNetworks>(std::make_unique<ReplayNetworks>(take));
  };
}

Status TakeNetworks::finish() {
  Impl& take = *impl_;
  if (!take.spec) return Error("nothing was recorded");
  const DfNetworkSpec& spec = *take.spec;
  const std::size_t steps = take.steps;
  // Set before anything can fail: after an error a replayer can still be built, and its first
  // encoder step reports the missing results.
  take.finished = true;
  if (steps == 0) return {};
  const std::size_t channels = spec.channel_count;

  // The encoder over every recorded step.
  auto encoder = build_encoder_plan(take.params, spec, static_cast<std::int64_t>(steps));
  if (!encoder) return Error("Could not prepare the encoder for the take", std::move(encoder).error());
  nn::RunState enc = encoder->make_state();
  interleave_steps(take.feat_erb, steps, channels, enc.input(0).values);
  interleave_steps(take.feat_spec, steps, channels * 2, enc.input(1).values);
  enc.run_step_rt();
  // Positions in the encoder plan's outputs. The decoder input lists below use them, so the order
  // must match the plan.
  enum { kE0, kE1, kE2, kE3, kEmb, kC0, kLsnr };
  const std::span<const float> lsnr = enc.output(kLsnr).values;
  if (lsnr.size() != steps) return Error("the encoder gave " + std::to_string(lsnr.size()) + " lsnr values");
  take.lsnr.assign(lsnr.begin(), lsnr.end());

  // The steps each decoder takes, decided as the frame processing decides.
  std::vector<std::size_t> erb_steps, df_steps;
  for (std::size_t t = 0; t < steps; ++t) {
    const float l = take.lsnr[t];
    // Written as negated comparisons so that a NaN lsnr passes both stages. With thresholds of
    // −10, 30 and 20 dB, an lsnr of 25 takes the ERB decoder only and 15 takes both.
    const bool stage1 = !(l < take.settings.min_lsnr_db) && !(l > take.settings.max_lsnr_erb_db);
    const bool stage2 = stage1 && !(l > take.settings.max_lsnr_df_db);
    if (stage1) erb_steps.push_back(t);
    if (stage2) df_steps.push_back(t);
  }
  // Encoder outputs are [channels, steps, …] (emb) or [channels, conv_ch, steps, …].
  const auto outer_of = [&](std::size_t output) {
    // Everything before the step axis counts as outer: [2, 64, 100, 8] gives 128, [2, 100, 512]
    // gives 2.
    const auto shape = encoder->output_shape(output);
    return static_cast<std::size_t>(shape[0] * (shape.size() == 4 ? shape[1] : 1));
  };
  // Gathers the picked steps of the encoder outputs into one shorter sequence, so the decoder sees
  // them as consecutive frames. `inputs` is in the decoder's own input order. It reads from enc,
  // which must stay alive until both decoders have run.
  const auto run_decoder = [&](const std::vector<std::size_t>& picks, const std::vector<std::size_t>& inputs,
                               bool erb, std::vector<float>& results, std::size_t& per_step) -> Status {
    if (picks.empty()) return {};
    const auto frames = static_cast<std::int64_t>(picks.size());
    auto plan = erb ? build_erb_decoder_plan(take.params, spec, frames) : build_df_decoder_plan(take.params, spec, frames);
    if (!plan) return Error("Could not prepare a decoder for the take", std::move(plan).error());
    nn::RunState state = plan->make_state();
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      take_frames(enc.output(inputs[i]).values, steps, outer_of(inputs[i]), picks, state.input(i).values);
    }
    state.run_step_rt();
    const std::span<const float> out = state.output(0).values;
    // The mask is [rows, 1, steps, nb_erb], the coefficients [channels, steps, nb_df, 2 × df_order].
    const std::size_t outer = erb ? out.size() / (picks.size() * spec.nb_erb) : channels;
    split_steps(out, picks.size(), outer, results);
    per_step = out.size() / picks.size();
    return {};
  };
  // On failure the lsnr values go too, so no replay can start on an encoder result whose decoder
  // results are missing.
  if (auto status = run_decoder(erb_steps, {kEmb, kE3, kE2, kE1, kE0}, true, take.gains, take.gains_size); !status) {
    take.lsnr.clear();
    return status;
  }
  if (auto status = run_decoder(df_steps, {kEmb, kC0}, false, take.coefs, take.coefs_size); !status) {
    take.lsnr.clear();
    return status;
  }
  return {};
}

}  // namespace orvena::deepfilter
