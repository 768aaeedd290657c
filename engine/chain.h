// The per-frame signal processing of one pipeline: 80 Hz high-pass, the
// denoiser with its attenuation limit (or a delayed dry/wet mix for a
// denoiser that cannot limit itself), gain control, the optional Voice Lock
// gate, the look-ahead limiter, and the adaptive strength that picks the limit
// in Auto.
//
//   Chain chain(create_denoise_engine());
//   chain.apply_config(config);
//   const auto limit = attenuation_for(strength, chain.adaptive().update(rms));
//   chain.process_frame(frame, limit, gate);      // pipeline thread, per 480 samples
//
//   auto cleaned = process_offline(config, take, Strength::Auto);   // a whole take
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/denoise/factory.h"
#include "engine/denoise/traits.h"
#include "engine/pipeline_config.h"
#include "engine/processing/adaptive.h"
#include "engine/processing/agc.h"
#include "engine/processing/biquad.h"
#include "engine/processing/limiter.h"
#include "engine/processing/traits.h"

namespace orvena::engine {

// The attenuation limit a strength stands for; Auto takes the adaptive result.
AttenuationLimit attenuation_for(Strength strength, AttenuationLimit adaptive) noexcept;

class Chain {
 public:
  static constexpr std::size_t kFrameSize = 480;
  static constexpr float kSampleRate = 48000.0f;

  // Reads the denoiser's latency once: it sizes the dry delay line.
  explicit Chain(std::unique_ptr<DenoiseEngine> denoiser);

  // Gain-control target and maximum, high-pass cutoff (redesigned only when
  // it moves by more than 0.1 Hz) and limiter threshold. Allocates nothing:
  // the pipeline applies changes between frames.
  void apply_config(const PipelineConfig& config) noexcept;

  // High-pass, denoiser (or dry/wet mix), gain control, on one frame of at
  // most 480 samples in place.
  void denoise_stage(std::span<float> frame, AttenuationLimit limit) noexcept;

  // The whole live chain: denoise_stage, then the gate when there is one,
  // then the limiter.
  void process_frame(std::span<float> frame, AttenuationLimit limit, AudioProcessor* gate) noexcept;

  // A whole 48 kHz buffer, in 480-sample blocks with the strength chosen per
  // block; the result has the input's length and is aligned with it (the
  // denoiser's and the limiter's delays are removed).
  std::vector<float> process_buffer(std::span<const float> input, Strength strength);

  Agc& agc() noexcept { return agc_; }
  const Agc& agc() const noexcept { return agc_; }
  Limiter& limiter() noexcept { return limiter_; }
  AdaptiveStrength& adaptive() noexcept { return adaptive_; }
  const AdaptiveStrength& adaptive() const noexcept { return adaptive_; }
  const DenoiseEngine& denoiser() const noexcept { return *denoiser_; }
  const Biquad& highpass() const noexcept { return highpass_; }
  float highpass_cutoff() const noexcept { return highpass_cutoff_; }

 private:
  void request_attenuation(AttenuationLimit limit) noexcept;
  void mix_with_delayed_dry(std::span<float> frame, AttenuationLimit limit) noexcept;

  std::vector<float> dry_delay_;
  std::size_t delay_position_ = 0;
  std::optional<AttenuationLimit> last_request_;
  bool native_limit_ = true;
  Agc agc_;
  std::unique_ptr<DenoiseEngine> denoiser_;
  float highpass_cutoff_;
  Biquad highpass_;
  Limiter limiter_;
  AdaptiveStrength adaptive_;
  std::array<float, kFrameSize> dry_{};
};

// Runs a recorded take twice through fresh chains, each with its own fresh
// denoiser: the first pass only finds the gain-control gain the take needs,
// the second starts from that gain, settled, and gives the result. With a
// `take` factory, a recording pass comes first and both passes replay the
// networks it ran once over the whole take (the same result, to float
// rounding); when that cannot be set up, the preferred denoiser runs frame
// by frame as without one.
std::vector<float> process_offline(const PipelineConfig& config, std::span<const float> samples, Strength strength,
                                   const DenoiserFactories& denoisers, const TakeDenoiserFactory& take = {});

inline std::vector<float> process_offline(const PipelineConfig& config, std::span<const float> samples,
                                          Strength strength) {
  return process_offline(config, samples, strength, default_denoiser_factories(), default_take_denoiser_factory());
}

}  // namespace orvena::engine
