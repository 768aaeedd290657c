#include "engine/processing/agc.h"

#include <algorithm>
#include <cmath>

namespace orvena::engine {

namespace {

constexpr float kSilenceGateLufs = -50.0f;
constexpr float kRelativeGateLu = 15.0f;
constexpr float kSettleWindowDb = 1.0f;
// dB per block: rises are slower once the gain has found its level, falls
// stay quick so a loud talker is brought down fast.
constexpr float kRiseStepDb = 0.12f;
constexpr float kSettledRiseStepDb = 0.03f;
constexpr float kFallStepDb = 0.12f;

float loudness_lufs(float mean_square) noexcept {
  // fmax: a NaN mean square reads as silence.
  return -0.691f + 10.0f * std::log10(std::fmax(mean_square, 1e-12f));
}

float db_to_gain(float db) noexcept { return std::pow(10.0f, db / 20.0f); }

}  // namespace

Agc::Agc() noexcept {
  shelf_ = Biquad{.b0 = 1.5351249f, .b1 = -2.6916962f, .b2 = 1.1983929f, .a1 = -1.6906593f, .a2 = 0.7324808f};
  highpass_ = Biquad{.b0 = 1.0f, .b1 = -2.0f, .b2 = 1.0f, .a1 = -1.9900475f, .a2 = 0.9900723f};
}

void Agc::process(std::span<float> block) noexcept {
  if (block.empty()) return;
  const float mean_square = measure_mean_square(block);

  history_[history_position_] = mean_square;
  history_position_ = (history_position_ + 1) % kHistoryLength;
  history_count_ = std::min(history_count_ + 1, kHistoryLength);
  float history_sum = 0.0f;
  for (std::size_t i = 0; i < history_count_; ++i) history_sum += history_[i];
  const float mean_square_integrated = history_sum / static_cast<float>(history_count_);

  const float loudness_block = loudness_lufs(mean_square);
  const float loudness_integrated = loudness_lufs(mean_square_integrated);
  active_ = loudness_integrated > kSilenceGateLufs && loudness_block > kSilenceGateLufs &&
            loudness_block > loudness_integrated - kRelativeGateLu;
  if (history_count_ >= kMinHistory && active_) adjust_gain(loudness_integrated);

  apply_gain(block);
  applied_gain_db_ = gain_db_;
}

float Agc::measure_mean_square(std::span<const float> block) noexcept {
  // Filter states in locals for the loop (see Biquad::filter_block).
  Biquad shelf = shelf_;
  Biquad highpass = highpass_;
  float sum = 0.0f;
  for (const float x : block) {
    const float weighted = highpass.filter(shelf.filter(x));
    sum += weighted * weighted;
  }
  shelf_ = shelf;
  highpass_ = highpass;
  return sum / static_cast<float>(block.size());
}

void Agc::adjust_gain(float loudness_integrated) noexcept {
  const float error = target_db_ - loudness_integrated - gain_db_;
  if (std::fabs(error) < kSettleWindowDb || gain_db_ >= max_gain_db_) settled_ = true;
  const float step = error > 0.0f ? std::min(error, settled_ ? kSettledRiseStepDb : kRiseStepDb)
                                  : std::max(error, -kFallStepDb);
  gain_db_ = std::min(max_gain_db_, std::max(kMinGainDb, gain_db_ + step));
}

void Agc::apply_gain(std::span<float> block) noexcept {
  const float from = applied_gain_db_;
  const float to = gain_db_;
  if (from == to) {
    // The ramp below is flat: every sample gets the same factor.
    const float gain = db_to_gain(from);
    for (float& x : block) x *= gain;
    return;
  }
  const float n = static_cast<float>(block.size());
  for (std::size_t i = 0; i < block.size(); ++i) {
    block[i] *= db_to_gain(from + (to - from) * (static_cast<float>(i + 1) / n));
  }
}

void Agc::restore_gain(float gain_db) noexcept {
  // fmax/fmin: a NaN memory falls to the lower bound instead of poisoning the gain.
  const float clamped = std::fmin(max_gain_db_, std::fmax(gain_db, kMinGainDb));
  gain_db_ = clamped;
  applied_gain_db_ = clamped;
  settled_ = true;
}

}  // namespace orvena::engine
