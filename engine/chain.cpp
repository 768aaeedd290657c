/*
 * Takes 48 kHz mono audio through the high-pass, the denoiser, gain control, an optional gate and
 * the limiter, changing the frame in place. Filter memories, the dry delay line and the gain carry
 * over from one frame to the next, so a chain has to get one signal, in order. process_buffer cuts
 * a whole buffer into frames and removes the delay, and process_offline runs it on fresh chains,
 * carrying the gain of the first pass into the second.
 */
#include "engine/chain.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <numbers>

#include "common/flush_denormals.h"
#include "common/log.h"

namespace orvena::engine {

namespace {

constexpr float kDefaultCutoffHz = 80.0f;
constexpr float kRedesignToleranceHz = 0.1f;

// High-pass with Q = 1/√2 (the audio EQ cookbook's design), single precision.
Biquad design_highpass(float cutoff_hz) noexcept {
  const float w0 = 2.0f * std::numbers::pi_v<float> * cutoff_hz / Chain::kSampleRate;
  const float s = std::sin(w0);
  const float c = std::cos(w0);
  // sin(w0) / (2Q) with Q = 1/√2 comes to sin(w0) / √2. Dividing by a0 below spares the filter
  // that division per sample.
  const float alpha = s / std::numbers::sqrt2_v<float>;
  const float a0 = 1.0f + alpha;
  const float b0 = (1.0f + c) / 2.0f / a0;
  return Biquad{.b0 = b0, .b1 = -(1.0f + c) / a0, .b2 = b0, .a1 = -2.0f * c / a0, .a2 = (1.0f - alpha) / a0};
}

float rms_of(std::span<const float> block, std::size_t divisor) noexcept {
  float sum = 0.0f;
  for (const float x : block) sum += x * x;
  return std::sqrt(sum / static_cast<float>(divisor));
}

}  // namespace

AttenuationLimit attenuation_for(Strength strength, AttenuationLimit adaptive) noexcept {
  switch (strength) {
    case Strength::Low:
      return {.limited = true, .limit_db = 6.0f};
    case Strength::Medium:
      return {.limited = true, .limit_db = 12.0f};
    case Strength::High:
      return {.limited = false, .limit_db = 0.0f};
    case Strength::Auto:
      break;
  }
  return adaptive;
}

// dry_delay_ is declared before denoiser_ and so is built first, while the parameter still owns
// the denoiser; the other order would call latency() through a null pointer. The line holds at
// least one sample because mix_with_delayed_dry indexes it without checking for empty.
Chain::Chain(std::unique_ptr<DenoiseEngine> denoiser)
    : dry_delay_(std::max<std::size_t>(1, denoiser->latency()), 0.0f),
      denoiser_(std::move(denoiser)),
      highpass_cutoff_(kDefaultCutoffHz),
      highpass_(design_highpass(kDefaultCutoffHz)) {}

void Chain::apply_config(const PipelineConfig& config) noexcept {
  // fmax: a NaN setting falls back to the floor value.
  agc_.set_target_db(20.0f * std::log10(std::fmax(config.agc_target_rms, 0.0001f)));
  agc_.set_max_gain_db(20.0f * std::log10(std::fmax(config.agc_max_gain, 1.0f)));
  // Compared with the cutoff last designed for, so small moves add up: 80 to 80.05 keeps the
  // filter, a later 80.2 replaces it and clears its memory. A NaN cutoff fails the comparison and
  // keeps the current design.
  if (std::fabs(highpass_cutoff_ - config.highpass_cutoff) > kRedesignToleranceHz) {
    highpass_cutoff_ = config.highpass_cutoff;
    highpass_ = design_highpass(config.highpass_cutoff);
  }
  limiter_.set_threshold(config.limiter_threshold);
}

// The first call counts as a change, so native_limit_ holds the denoiser's own answer before
// denoise_stage reads it. Between two unlimited requests limit_db is ignored.
void Chain::request_attenuation(AttenuationLimit limit) noexcept {
  const bool changed = !last_request_ || last_request_->limited != limit.limited ||
                       (limit.limited && last_request_->limit_db != limit.limit_db);
  if (!changed) return;
  last_request_ = limit;
  native_limit_ = denoiser_->set_attenuation_limit(limit.limited ? std::optional(limit.limit_db) : std::nullopt);
}

void Chain::mix_with_delayed_dry(std::span<float> frame, AttenuationLimit limit) noexcept {
  const std::span<float> dry(dry_.data(), frame.size());
  std::copy(frame.begin(), frame.end(), dry.begin());
  std::size_t position = delay_position_;  // a local: see Biquad::filter_block
  for (float& x : dry) {
    // The swap stores the new sample and takes out the one stored dry_delay_.size() samples ago.
    std::swap(x, dry_delay_[position]);
    if (++position == dry_delay_.size()) position = 0;
  }
  delay_position_ = position;
  denoiser_->process_frame(frame);
  // 6 dB gives g = 0.501, so the output is 0.499 wet + 0.501 dry. Unlimited gives g = 0, pure wet,
  // but the delay line has still been fed and is ready when a limit returns.
  const float g = limit.limited ? std::pow(10.0f, -limit.limit_db / 20.0f) : 0.0f;
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = frame[i] * (1.0f - g) + dry[i] * g;
}

void Chain::denoise_stage(std::span<float> frame, AttenuationLimit limit) noexcept {
  assert(frame.size() <= kFrameSize && "the chain works on frames of at most 480 samples");
  // Filter memories decay into subnormal values behind a denoiser's silence.
  FlushDenormals flush;
  highpass_.filter_block(frame);
  request_attenuation(limit);
  if (native_limit_) {
    denoiser_->process_frame(frame);
  } else {
    mix_with_delayed_dry(frame, limit);
  }
  agc_.process(frame);
}

void Chain::process_frame(std::span<float> frame, AttenuationLimit limit, AudioProcessor* gate) noexcept {
  FlushDenormals flush;
  denoise_stage(frame, limit);
  if (gate != nullptr) gate->process(frame);
  limiter_.process(frame);
}

std::vector<float> Chain::process_buffer(std::span<const float> input, Strength strength) {
  const std::size_t n = input.size();
  const std::size_t delay = denoiser_->latency() + Limiter::kLookahead;
  const std::size_t total = n + delay;
  std::vector<float> output;
  output.reserve(total + kFrameSize);
  std::array<float, kFrameSize> block;
  for (std::size_t k = 0; k < total; k += kFrameSize) {
    // Zeros pad the last partial block and, past the input, push the delayed samples out of the
    // denoiser and the limiter.
    block.fill(0.0f);
    if (k < n) std::copy(input.begin() + k, input.begin() + std::min(k + kFrameSize, n), block.begin());
    const AttenuationLimit adaptive = adaptive_.update(rms_of(block, kFrameSize));
    process_frame(block, attenuation_for(strength, adaptive), nullptr);
    output.insert(output.end(), block.begin(), block.end());
  }
  // At least n + delay samples were produced, so after the first delay samples are dropped the cut
  // leaves exactly n.
  output.erase(output.begin(), output.begin() + std::min(delay, output.size()));
  output.resize(std::min(output.size(), n));
  return output;
}

namespace {

constexpr const char* kTarget = "orvena_engine::denoise";

// The take through a chain with the recording denoiser, then the networks
// once; the replaying denoiser then stands in for the preferred one.
std::unique_ptr<TakeDenoiser> prepare_take(const PipelineConfig& config, std::span<const float> samples,
                                           Strength strength, const TakeDenoiserFactory& factory) {
  auto take = factory();
  if (!take) {
    ORVENA_WARN(kTarget, "Offline processing frame by frame: " + take.error().message());
    return nullptr;
  }
  auto recorder = (*take)->recorder();
  if (!recorder) {
    ORVENA_WARN(kTarget, "Offline processing frame by frame: " + recorder.error().message());
    return nullptr;
  }
  Chain recording(std::move(*recorder));
  recording.apply_config(config);
  // The output is dropped: the pass lets the recorder see the frames and limits that the later
  // passes will bring, so it has to come before finish().
  static_cast<void>(recording.process_buffer(samples, strength));
  if (auto status = (*take)->finish(); !status) {
    ORVENA_WARN(kTarget, "Offline processing frame by frame: " + status.error().message());
    return nullptr;
  }
  return std::move(*take);
}

}  // namespace

std::vector<float> process_offline(const PipelineConfig& config, std::span<const float> samples, Strength strength,
                                   const DenoiserFactories& given, const TakeDenoiserFactory& take) {
  DenoiserFactories denoisers = given;
  const std::unique_ptr<TakeDenoiser> batched = take ? prepare_take(config, samples, strength, take) : nullptr;
  // The lambda refers to batched, which outlives both chains.
  if (batched) denoisers.preferred = [&batched] { return batched->replayer(); };
  float gain_db = 0.0f;
  {
    Chain first(create_denoise_engine(denoisers));
    first.apply_config(config);
    static_cast<void>(first.process_buffer(samples, strength));
    gain_db = first.agc().gain_db();
  }
  Chain second(create_denoise_engine(denoisers));
  second.apply_config(config);
  second.agc().restore_gain(gain_db);
  return second.process_buffer(samples, strength);
}

}  // namespace orvena::engine
